/*
 * Checks how errors are reported: with_context adds step names to an exception as it passes,
 * format_trace prints them with the throw site and message, and throw_os_error turns an errno
 * value into an Error.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"
#include "base/os_error.h"

namespace ovr {
namespace {

TEST(Trace, NamesTheStepsTheThrowSiteAndTheMessage) {
    std::exception_ptr caught;
    try {
        with_context("set-up: load the cloud", [] {
            with_context("reading cloud.ply",
                         [] { throw Error("cloud.ply: byte 12: bad header"); });
        });
    } catch (...) {
        caught = std::current_exception();
    }
    const std::string trace = format_trace(caught);
    // Steps are listed from the outermost inwards, then the throw site. The line number is left
    // out of the expected text, so the throw may move within this file.
    EXPECT_NE(
        trace.find(
            "in set-up: load the cloud\n  in reading cloud.ply\n  at tests/base/test_error.cpp:"),
        std::string::npos)
        << trace;
    EXPECT_NE(trace.find("\novr::Error: cloud.ply: byte 12: bad header"), std::string::npos)
        << trace;
    EXPECT_EQ(error_message(caught), "cloud.ply: byte 12: bad header");

    try {
        // An exception that is not an Error still gets its type name and message.
        throw std::out_of_range("plain");
    } catch (...) {
        EXPECT_NE(format_trace(std::current_exception()).find("std::out_of_range: plain"),
                  std::string::npos);
    }
}

TEST(OsError, TheReasonIsAppendedToTheActionAndTheThrowSiteIsTheCallers) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
    EXPECT_EQ(os_error_text(-12345).rfind("Unknown error", 0), 0u) << os_error_text(-12345);
    try {
        throw_os_error("bind 127.0.0.1:1", EADDRINUSE);
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "bind 127.0.0.1:1: Address already in use");
        // The recorded place must be the call above, not the inside of throw_os_error.
        EXPECT_NE(std::string(e.where().file_name()).find("test_error.cpp"), std::string::npos);
    }
}

}  // namespace
}  // namespace ovr
