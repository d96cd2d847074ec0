// Which Windows reparse points Velmora.exe takes for links, by their tags as winnt.h gives them: only
// name surrogates. Every other reparse point is a file whose bytes are read, kept and compared.
#include "reparse_tag.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

struct TagCase {
    const char *name;
    std::uint32_t tag;
    bool link;
};

const TagCase TAG_CASES[] = {
    {"SymbolicLink", 0xA000000CU, true},          // IO_REPARSE_TAG_SYMLINK
    {"JunctionOrMountPoint", 0xA0000003U, true},  // IO_REPARSE_TAG_MOUNT_POINT
    {"LinkMadeByWsl", 0xA000001DU, true},         // IO_REPARSE_TAG_LX_SYMLINK
    {"CloudPlaceholder", 0x9000001AU, false},     // IO_REPARSE_TAG_CLOUD
    {"CloudPlaceholder1", 0x9000101AU, false},    // IO_REPARSE_TAG_CLOUD_1
    {"CloudPlaceholderF", 0x9000F01AU, false},    // IO_REPARSE_TAG_CLOUD_F
    {"DeduplicatedFile", 0x80000013U, false},     // IO_REPARSE_TAG_DEDUP
    {"SystemCompressedFile", 0x80000017U, false}, // IO_REPARSE_TAG_WOF
    {"AppExecutionAlias", 0x8000001BU, false},    // IO_REPARSE_TAG_APPEXECLINK
    {"UnknownTag", 0x80001234U, false},           {"UnknownNameSurrogate", 0xA0001234U, true},
};

class ReparseTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(ReparseTag, IsALinkOnlyWhereItIsANameSurrogate)
{
    EXPECT_EQ(reparse_tag_is_link(GetParam().tag), GetParam().link) << std::hex << GetParam().tag;
}

INSTANTIATE_TEST_SUITE_P(Windows, ReparseTag, ::testing::ValuesIn(TAG_CASES),
                         [](const ::testing::TestParamInfo<TagCase> &tag) { return std::string(tag.param.name); });

} // namespace
