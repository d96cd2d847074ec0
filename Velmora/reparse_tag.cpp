#include "reparse_tag.h"

// The name-surrogate bit of a reparse tag, as winnt.h defines it.
static constexpr std::uint32_t NAME_SURROGATE_BIT = 0x20000000U;

bool reparse_tag_is_link(std::uint32_t tag)
{
    return (tag & NAME_SURROGATE_BIT) != 0;
}
