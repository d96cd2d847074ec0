#include "material_switch.h"

#include "platform.h"

#include <cstring>

static constexpr char VARIANTFOLDER[] = "Textures";

SwitchOutcome switch_material(char choice)
{
    const char *variant = choice == '1' ? WITHTEXNAME : NOTEXNAME;
    // The folder, a separator, the longer of the two names and the terminating zero.
    static_assert(sizeof WITHTEXNAME >= sizeof NOTEXNAME);
    char source[sizeof VARIANTFOLDER + sizeof WITHTEXNAME];
    std::memcpy(source, VARIANTFOLDER, sizeof VARIANTFOLDER - 1);
    source[sizeof VARIANTFOLDER - 1] = DIRECTORY_SEPARATOR;
    std::memcpy(source + sizeof VARIANTFOLDER, variant, std::strlen(variant) + 1);

    if (!file_is_present(source))
        return {SwitchResult::VariantMissing, variant, nullptr};
    const char *reason = nullptr;
    if (!replace_file(source, FOLDERMASK, reason))
        return {SwitchResult::CopyFailed, variant, reason};
    return {SwitchResult::Switched, variant, nullptr};
}
