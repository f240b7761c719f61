#pragma once
// The shape of a fuzz target. Each target file defines its entry with KWS_FUZZ_TARGET(name):
// built for libFuzzer it is LLVMFuzzerTestOneInput; built for the corpus replay (KWS_FUZZ_REPLAY)
// it is a plain function registered under its name, so that every target links into one test.
// A broken invariant aborts the process, which both libFuzzer and the replay report.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::fuzz {

using Entry = int (*)(const std::uint8_t*, std::size_t);

/// Registers a replayed target; returns true so that it can initialise a static.
bool register_target(const char* name, Entry entry);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

/// A private folder for one target's files, removed at exit.
class ScratchDir {
  public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kwsfuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

/// Writes `text` to `path`, replacing it; aborts when it cannot (the harness is broken).
inline void put_file(const std::string& path, std::string_view text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    std::fclose(f);
}

[[noreturn]] inline void invariant_broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace korvel::fuzz

#define KWS_FUZZ_CHECK(cond) ((cond) ? void(0) : ::korvel::fuzz::invariant_broken(#cond, __FILE__, __LINE__))

#ifdef KWS_FUZZ_REPLAY
#define KWS_FUZZ_TARGET(name)                                               \
    static int kws_fuzz_##name(const std::uint8_t* data, std::size_t size); \
    [[maybe_unused]] static const bool kws_fuzz_registered_##name =         \
        ::korvel::fuzz::register_target(#name, kws_fuzz_##name);            \
    static int kws_fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define KWS_FUZZ_TARGET(name) \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
