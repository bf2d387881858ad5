// Two loads of the same points compared: rows byte for byte, radius, finite count, and the
// attributes where the load under test has them or reads them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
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
    // leaves them out (see expect_deferred_fields), every other load has the same values for the
    // same rows.
    if (!got.attributes.intensity.empty()) {
        EXPECT_TRUE(got.attributes.intensity == want.attributes.intensity) << what;
    }
    if (!got.attributes.classification.empty()) {
        EXPECT_TRUE(got.attributes.classification == want.attributes.classification) << what;
    }
}

// A load of `path` with `budget` that left the intensity and the class out (`got`): read
// afterwards, they are those of `want` (the whole decode), row for row.
inline void expect_deferred_fields(const std::filesystem::path& path, std::int64_t budget,
                                   const LoadedCloud& got, const LoadedCloud& want,
                                   const std::string& what) {
    EXPECT_EQ(got.deferred_fields, FIELD_INTENSITY | FIELD_CLASSIFICATION) << what;
    EXPECT_TRUE(got.attributes.intensity.empty() && got.attributes.classification.empty()) << what;
    const PointAttributes later = load_point_attributes(path, budget);
    ASSERT_EQ(later.intensity.size(), want.attributes.intensity.size()) << what;
    EXPECT_TRUE(later.intensity == want.attributes.intensity) << what;
    EXPECT_TRUE(later.classification == want.attributes.classification) << what;
}

}  // namespace ovr::test
