#include "staging_name.h"

#include <cstring>

static constexpr std::size_t UNIQUE_DIGITS = 16;
static constexpr char HEX_DIGITS[] = "0123456789abcdef";

bool make_staging_name(char (&name)[STAGING_NAME_SIZE], const char *target, std::uint64_t unique)
{
    const std::size_t target_length = std::strlen(target);
    if (target_length + UNIQUE_DIGITS + 3 > sizeof name)
        return false;
    char *next = name;
    *next++ = '.';
    std::memcpy(next, target, target_length);
    next += target_length;
    *next++ = '.';
    for (std::size_t digit = UNIQUE_DIGITS; digit-- > 0;)
        *next++ = HEX_DIGITS[(unique >> (4 * digit)) & 0xFU];
    *next = '\0';
    return true;
}

bool is_staging_name(const char *name, const char *target)
{
    const std::size_t target_length = std::strlen(target);
    if (name[0] != '.' || std::strncmp(name + 1, target, target_length) != 0 || name[1 + target_length] != '.')
        return false;
    const char *digits = name + 2 + target_length;
    return std::strlen(digits) == UNIQUE_DIGITS && std::strspn(digits, HEX_DIGITS) == UNIQUE_DIGITS;
}
