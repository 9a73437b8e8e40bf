// The kernels' fuzz target run over its stored inputs, so that every build replays them (g++
// ones too, which cannot fuzz): the seeds in core/fuzz/corpus and each input it once failed on,
// kept in core/fuzz/regressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernels_fuzz.hpp"

namespace kestrine {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> stored_inputs() {
    std::vector<fs::path> paths;
    for (const char* folder : {"corpus", "regressions"})
        if (const fs::path dir = fs::path(KESTRINE_FUZZ_DIR) / folder; fs::is_directory(dir))
            for (const fs::directory_entry& entry : fs::directory_iterator(dir))
                if (entry.is_regular_file()) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    return paths;
}

class KernelFuzzInput : public ::testing::TestWithParam<fs::path> {};

TEST_P(KernelFuzzInput, EveryImplementationAgreesWithTheReferences) {
    std::ifstream file(GetParam(), std::ios::binary);
    ASSERT_TRUE(file) << GetParam();
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(fuzz::check(bytes.data(), bytes.size()), "");
}

// The folder and the file name, in the characters a test name allows.
std::string input_name(const ::testing::TestParamInfo<fs::path>& info) {
    std::string name = info.param.parent_path().filename().string() + "_" + info.param.filename().string();
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Stored, KernelFuzzInput, ::testing::ValuesIn(stored_inputs()), input_name);

}  // namespace
}  // namespace kestrine
