#include "libproc0pool/px_result.hpp"

namespace korvel {

std::vector<std::string> PXError::traceback_lines() const {
    std::vector<std::string> out;
    if (traceback.is_string()) {
        out.emplace_back(traceback.get_string());
    } else if (traceback.is_array()) {
        for (const auto& v : traceback.get_array())
            if (v.is_string()) out.emplace_back(v.get_string());
    }
    return out;
}

std::string_view px_kind_name(const PXAny& r) {
    static constexpr std::string_view kNames[] = {"PXResult", "PXError", "PXTimedout", "PXProgress"};
    return kNames[r.index()];
}

}  // namespace korvel
