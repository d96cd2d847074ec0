#include "material_switch.h"

#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

static constexpr char VARIANTFOLDER[] = "Textures";

void variant_path(char choice, char (&path)[VARIANT_PATH_SIZE])
{
    static_assert(sizeof WITHTEXNAME >= sizeof NOTEXNAME);
    const char *variant = choice == '1' ? WITHTEXNAME : NOTEXNAME;
    std::memcpy(path, VARIANTFOLDER, sizeof VARIANTFOLDER - 1);
    path[sizeof VARIANTFOLDER - 1] = DIRECTORY_SEPARATOR;
    std::memcpy(path + sizeof VARIANTFOLDER, variant, std::strlen(variant) + 1);
}

SwitchOutcome switch_material(char choice)
{
    const char *variant = choice == '1' ? WITHTEXNAME : NOTEXNAME;
    char source[VARIANT_PATH_SIZE];
    variant_path(choice, source);

    if (!file_is_present(source))
        return {SwitchResult::VariantMissing, variant, nullptr};
    const char *reason = nullptr;
    if (!replace_file(source, FOLDERMASK, reason))
        return {SwitchResult::CopyFailed, variant, reason};
    return {SwitchResult::Switched, variant, nullptr};
}

enum class Comparison { Same, Different, ActiveUnreadable };

// Compares the active file with a variant. A variant that cannot be read is not the active file's.
static Comparison compare_with_variant(char choice, const char *&reason)
{
    char path[VARIANT_PATH_SIZE];
    variant_path(choice, path);
    std::FILE *active = std::fopen(FOLDERMASK, "rb");
    if (active == nullptr) {
        reason = std::strerror(errno);
        return Comparison::ActiveUnreadable;
    }
    std::FILE *variant = std::fopen(path, "rb");
    Comparison comparison = variant == nullptr ? Comparison::Different : Comparison::Same;
    static char active_block[1 << 16];
    static char variant_block[1 << 16];
    while (comparison == Comparison::Same) {
        const std::size_t active_size = std::fread(active_block, 1, sizeof active_block, active);
        if (std::ferror(active)) {
            reason = std::strerror(errno);
            comparison = Comparison::ActiveUnreadable;
            break;
        }
        // Both files are read in whole blocks up to their ends, so a short block ends one of them.
        const std::size_t variant_size = std::fread(variant_block, 1, sizeof variant_block, variant);
        if (active_size != variant_size || std::memcmp(active_block, variant_block, active_size) != 0)
            comparison = Comparison::Different;
        else if (active_size == 0)
            break;
    }
    // Both were only read: closing them cannot lose anything.
    if (variant != nullptr)
        (void)std::fclose(variant);
    (void)std::fclose(active);
    return comparison;
}

MaterialStatus active_material()
{
    if (!file_is_present(FOLDERMASK))
        return {ActiveMaterial::Absent, nullptr};
    const char *reason = nullptr;
    for (const char choice : {'1', '2'}) {
        const Comparison comparison = compare_with_variant(choice, reason);
        if (comparison == Comparison::ActiveUnreadable)
            return {ActiveMaterial::Unreadable, reason};
        if (comparison == Comparison::Same)
            return {choice == '1' ? ActiveMaterial::OwnDesign : ActiveMaterial::StandardColours, nullptr};
    }
    return {ActiveMaterial::Neither, nullptr};
}
