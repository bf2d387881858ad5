/*
 * Turns a caught exception into text, as a multi-line trace or a single message. Both routes
 * rethrow the pointer to learn the exception's type, then recurse inward through nested
 * ContextError wrappers until nothing is nested or another kind of exception turns up. For the
 * trace, that walk fills a list of frames, outermost first, which is then joined into lines.
 */
#include "base/error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

namespace ovr {
namespace {

std::string _type_name(const std::type_info& type) {
    int status = 0;
    // The demangler returns a malloc'd buffer, so its owner releases it with std::free; if
    // demangling fails, the raw type name is used.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return (status == 0 && name) ? std::string(name.get()) : std::string(type.name());
}

std::string _strip_source_dir(std::string_view file) {
    // Keep the path inside the source tree (cloud/ply.cpp), not the build machine's prefix.
    // A compiler cache may hand the compiler paths relative to the build folder
    // (../cloud/ply.cpp); those lose their leading ./ and ../ steps.
    constexpr std::string_view root = OVR_SOURCE_DIR "/";
    if (file.substr(0, root.size()) == root) file.remove_prefix(root.size());
    // Steps can repeat: "../../cloud/ply.cpp" loses "../" twice and becomes "cloud/ply.cpp".
    while (file.starts_with("../") || file.starts_with("./"))
        file.remove_prefix(file.find('/') + 1);
    return std::string(file);
}

struct Frame {
    std::string line;
    bool is_error = false;
};

void _collect(std::exception_ptr error, std::vector<Frame>& frames) {
    // ContextError and Error both derive from std::runtime_error, so their handlers must come
    // before std::exception, which would otherwise catch them and lose the nested steps and the
    // throw site.
    try {
        std::rethrow_exception(error);
    } catch (const ContextError& e) {
        frames.push_back({std::string("in ") + e.what()});
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            _collect(std::current_exception(), frames);
        }
    } catch (const Error& e) {
        frames.push_back({"at " + _strip_source_dir(e.where().file_name()) + ":" +
                          std::to_string(e.where().line()) + " in " + e.where().function_name()});
        frames.push_back({_type_name(typeid(e)) + ": " + e.what(), true});
    } catch (const std::exception& e) {
        frames.push_back({_type_name(typeid(e)) + ": " + e.what(), true});
    } catch (...) {
        frames.push_back({"unknown exception", true});
    }
}

}  // namespace

std::string format_trace(std::exception_ptr error) {
    std::vector<Frame> frames;
    try {
        _collect(error, frames);
    } catch (...) {
        return "Trace unavailable";
    }
    std::string out = "Trace (outermost step first):";
    for (const auto& f : frames) {
        out += f.is_error ? "\n" : "\n  ";
        out += f.line;
    }
    return out;
}

std::string error_message(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ContextError& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            // The innermost message replaces the step name at each level; a ContextError's own
            // text is returned just when it wraps nothing.
            return error_message(std::current_exception());
        }
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace ovr
