// Two loads of the same points compared: rows byte for byte, radius, finite count, and the
// attributes where the load under test has them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloud/cloud.h"

namespace ovr::test {

inline void expect_same_cloud(const LoadedCloud& got, const LoadedCloud& want,
                              const std::string& what) {
    ASSERT_EQ(got.cloud.size(), want.cloud.size()) << what;
    // memcmp may not see a null pointer, which an empty result has.
    EXPECT_TRUE(want.cloud.rows.empty() ||
                std::memcmp(got.cloud.rows.data(), want.cloud.rows.data(),
                            want.cloud.rows.size() * sizeof(float)) == 0)
        << what;
    EXPECT_EQ(got.radius, want.radius) << what;
    EXPECT_EQ(got.finite, want.finite) << what;
    // The whole decode always has the fields; a chunkwise load of a layered file (formats 6-10)
    // has none, every other load the same values for the same rows.
    if (!got.attributes.intensity.empty()) {
        EXPECT_TRUE(got.attributes.intensity == want.attributes.intensity) << what;
    }
    if (!got.attributes.classification.empty()) {
        EXPECT_TRUE(got.attributes.classification == want.attributes.classification) << what;
    }
}

}  // namespace ovr::test
