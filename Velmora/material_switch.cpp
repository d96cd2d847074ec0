#include "material_switch.h"

#include "platform.h"

#include <cstring>

static constexpr char VARIANTFOLDER[] = "Textures";

SwitchOutcome switch_material(char choice)
{
    const char* variant = choice == '1' ? WITHTEXNAME : NOTEXNAME;
    char source[sizeof VARIANTFOLDER + sizeof WITHTEXNAME + sizeof NOTEXNAME];
    const std::size_t folder_length = std::strlen(VARIANTFOLDER);
    std::memcpy(source, VARIANTFOLDER, folder_length);
    source[folder_length] = DIRECTORY_SEPARATOR;
    std::strcpy(source + folder_length + 1, variant);

    if (!file_is_present(source))
        return {SwitchResult::VariantMissing, variant, nullptr};
    const char* reason = nullptr;
    if (!replace_file(source, FOLDERMASK, reason))
        return {SwitchResult::CopyFailed, variant, reason};
    return {SwitchResult::Switched, variant, nullptr};
}
