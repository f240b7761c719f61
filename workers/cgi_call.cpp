#include "cgi_call.hpp"

#include <boost/json/value.hpp>
#include <cmath>
#include <filesystem>

#include "cgi_messages.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"

extern char** environ;

namespace korvel::cgi {
namespace {

namespace json = boost::json;

// The channel's address and password belong to the worker alone.
bool is_channel_variable(std::string_view name) { return name.starts_with("KWS_0MQ_"); }

bool usable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<double> positive_number(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_number()) return std::nullopt;
    double v = it->value().to_number<double>();
    if (!std::isfinite(v) || v <= 0) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> size_limit(const json::object& o, std::string_view key) {
    auto v = positive_number(o, key);
    if (!v) return std::nullopt;
    if (*v >= 1.8e19) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

std::string text_member(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().as_string());
}

std::string absolute_from(const std::string& path, const std::string& cwd) {
    std::filesystem::path p(path);
    if (p.is_absolute()) return path;
    return (std::filesystem::path(cwd) / p).string();
}

}  // namespace

bool env_name_matches(std::string_view name, const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
        if (p == "*") return true;
        if (!p.empty() && p.back() == '*') {
            if (name.starts_with(std::string_view(p).substr(0, p.size() - 1))) return true;
        } else if (name == p) {
            return true;
        }
    }
    return false;
}

std::map<std::string, std::string> process_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

CallSpec make_call_spec(const json::object& svc, const json::object& ses, const json::object& res,
                        const std::map<std::string, std::string>& worker_env,
                        const std::vector<std::string>& pass_env, const std::string& cwd,
                        std::vector<std::string>* skipped) {
    CallSpec spec;
    std::string program = text_member(svc, "program");
    std::string folder = text_member(svc, "_service_path");
    if (program.empty() || program.find('\0') != std::string::npos)
        throw ValueError("The service descriptor names no program to run");
    if (folder.empty() || folder.find('\0') != std::string::npos)
        throw ValueError("The service descriptor has no '_service_path'");
    spec.workdir = absolute_from(folder, cwd);
    spec.program = std::filesystem::path(program).is_absolute()
                       ? program
                       : (std::filesystem::path(spec.workdir) / program).string();

    for (const auto& [name, value] : worker_env)
        if (!is_channel_variable(name) && env_name_matches(name, pass_env)) spec.env[name] = value;
    if (!spec.env.contains("PATH")) spec.env["PATH"] = std::string(kDefaultPath);

    for (const auto& member : res) {
        std::string_view name = member.key();
        std::string value =
            member.value().is_string() ? std::string(member.value().as_string()) : to_json(member.value());
        if (!usable_name(name) || value.find('\0') != std::string::npos) {
            if (skipped) skipped->emplace_back(name);
            continue;
        }
        spec.env[std::string(name)] = std::move(value);
    }
    spec.env[std::string(kEnvSvc)] = to_json(svc);
    spec.env[std::string(kEnvSes)] = to_json(ses);
    spec.env[std::string(kEnvRes)] = to_json(res);

    spec.timeout = positive_number(svc, "worker-timeout").value_or(0);
    spec.request_limit = size_limit(svc, "request-size");
    spec.response_limit = size_limit(svc, "response-size");
    return spec;
}

}  // namespace korvel::cgi
