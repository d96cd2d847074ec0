/*
 * Builds and recognises staging names by string work alone; both directions share the digits,
 * their count and the suffix, so they must change together.
 */
#include "staging_name.h"

#include <cstring>

static constexpr std::size_t UNIQUE_DIGITS = 16;
static constexpr char HEX_DIGITS[] = "0123456789abcdef";
static constexpr char PARTIAL_SUFFIX[] = ".part";

bool make_staging_name(char (&name)[STAGING_NAME_SIZE], const char *target, std::uint64_t unique, StagingForm form)
{
    const std::size_t target_length = std::strlen(target);
    // The 2 counts both dots and sizeof the ending zero: targets up to 232 characters fit, in
    // either form.
    if (target_length + UNIQUE_DIGITS + 2 + sizeof PARTIAL_SUFFIX > sizeof name)
        return false;
    char *next = name;
    *next++ = '.';
    std::memcpy(next, target, target_length);
    next += target_length;
    *next++ = '.';
    // Shifts run from 60 down to 0 and keep leading zeros, since staging_form demands all sixteen
    // digits.
    for (std::size_t digit = UNIQUE_DIGITS; digit-- > 0;)
        *next++ = HEX_DIGITS[(unique >> (4 * digit)) & 0xFU];
    *next = '\0';
    if (form == StagingForm::Partial)
        std::memcpy(next, PARTIAL_SUFFIX, sizeof PARTIAL_SUFFIX);
    return true;
}

StagingForm staging_form(const char *name, const char *target)
{
    const std::size_t target_length = std::strlen(target);
    // The last index is read only after the target matched, so a shorter name is never overrun.
    if (name[0] != '.' || std::strncmp(name + 1, target, target_length) != 0 || name[1 + target_length] != '.')
        return StagingForm::None;
    const char *digits = name + 2 + target_length;
    // A seventeenth hex digit or a capital changes the count and is refused.
    if (std::strspn(digits, HEX_DIGITS) != UNIQUE_DIGITS)
        return StagingForm::None;
    const char *rest = digits + UNIQUE_DIGITS;
    if (rest[0] == '\0')
        return StagingForm::Whole;
    return std::strcmp(rest, PARTIAL_SUFFIX) == 0 ? StagingForm::Partial : StagingForm::None;
}
