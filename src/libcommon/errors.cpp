#include "libcommon/errors.hpp"

#include <boost/system/system_error.hpp>
#include <filesystem>
#include <new>
#include <system_error>

namespace korvel {

namespace {

std::string place(const std::source_location& w) {
    std::string file = w.file_name();
    // Keep the path from the source tree's top ("src/...") so traces read the same on any machine.
    if (auto p = file.rfind("/src/"); p != std::string::npos) file = file.substr(p + 1);
    return "  at " + file + ":" + std::to_string(w.line()) + " in " + w.function_name();
}

}  // namespace

KorvelError::KorvelError(std::string kind, const std::string& message, std::source_location where)
    : std::runtime_error(message), kind_(std::move(kind)) {
    trace_.push_back(place(where));
}

std::string error_kind(const std::exception& e) {
    if (auto* k = dynamic_cast<const KorvelError*>(&e)) return k->kind();
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const boost::system::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "KeyError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    return "RuntimeError";
}

std::string error_text(const std::exception& e) {
    std::string out = "Traceback:\n";
    if (auto* k = dynamic_cast<const KorvelError*>(&e)) {
        for (const auto& line : k->trace()) {
            out += line;
            out += '\n';
        }
    }
    out += error_kind(e);
    out += ": ";
    out += e.what();
    out += '\n';
    return out;
}

std::string current_error_text() {
    auto ep = std::current_exception();
    if (!ep) return {};
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return "Traceback:\nUnknownError: unknown failure\n";
    }
}

std::string current_error_kind() {
    auto ep = std::current_exception();
    if (!ep) return {};
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return error_kind(e);
    } catch (...) {
        return "UnknownError";
    }
}

}  // namespace korvel
