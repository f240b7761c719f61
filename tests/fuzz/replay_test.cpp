// Runs every file of fuzz/corpus/<target> through that target's entry. The targets register
// themselves (fuzz/fuzz_target.hpp); one test per target, so a seed that breaks an invariant
// names its target. A target aborts on a broken invariant, which fails its test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"

namespace korvel::fuzz {

namespace {
std::map<std::string, Entry>& targets() {
    static std::map<std::string, Entry> all;
    return all;
}
}  // namespace

bool register_target(const char* name, Entry entry) {
    targets()[name] = entry;
    return true;
}

namespace {

class CorpusReplay : public ::testing::Test {
  public:
    CorpusReplay(std::string name, Entry entry) : name_(std::move(name)), entry_(entry) {}

    void TestBody() override {
        const std::filesystem::path folder = std::filesystem::path(KWS_FUZZ_CORPUS) / name_;
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder << " holds the seeds of " << name_;
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        EXPECT_FALSE(files.empty()) << "no seed for " << name_;
        for (const auto& f : files) {
            SCOPED_TRACE(f.string());
            std::ifstream in(f, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), {});
            std::fprintf(stderr, "replay %s\n", f.c_str());  // names the seed if it aborts
            EXPECT_EQ(entry_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        }
    }

  private:
    std::string name_;
    Entry entry_;
};

}  // namespace
}  // namespace korvel::fuzz

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (const auto& [name, entry] : korvel::fuzz::targets()) {
        ::testing::RegisterTest("FuzzCorpus", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                [name = name, entry = entry]() -> ::testing::Test* {
                                    return new korvel::fuzz::CorpusReplay(name, entry);
                                });
    }
    return RUN_ALL_TESTS();
}
