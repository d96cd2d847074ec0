#include "looks.h"

#include "platform.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

static constexpr char VARIANTFOLDER[] = "Textures";
static constexpr char CHOICES[] = {'1', '2'};
static_assert(sizeof CHOICES == sizeof OpenVariants::opened / sizeof(OpenResult));

void variant_path(char choice, char (&path)[VARIANT_PATH_SIZE])
{
    static_assert(sizeof WITHTEXNAME >= sizeof NOTEXNAME);
    const char *variant = choice == '1' ? WITHTEXNAME : NOTEXNAME;
    std::memcpy(path, VARIANTFOLDER, sizeof VARIANTFOLDER - 1);
    path[sizeof VARIANTFOLDER - 1] = DIRECTORY_SEPARATOR;
    std::memcpy(path + sizeof VARIANTFOLDER, variant, std::strlen(variant) + 1);
}

// Compares two open files byte for byte, in blocks, up to the first difference. Files of different
// sizes need no reading. `first_failed` tells which file a failed read was of.
Comparison compare_contents(FileHandle first, const FileFacts &first_facts, FileHandle second,
                            const FileFacts &second_facts, bool &first_failed, const char *&reason)
{
    if (first_facts.size != second_facts.size)
        return Comparison::Different;
    static char first_block[1 << 16];
    static char second_block[1 << 16];
    for (std::uint64_t offset = 0;;) {
        std::size_t first_got = 0;
        std::size_t second_got = 0;
        first_failed = !read_file_at(first, offset, first_block, sizeof first_block, first_got, reason);
        if (first_failed || !read_file_at(second, offset, second_block, sizeof second_block, second_got, reason))
            return Comparison::Failed;
        // A read may give less than a block before the end; only what both gave is compared.
        const std::size_t common = first_got < second_got ? first_got : second_got;
        if (std::memcmp(first_block, second_block, common) != 0)
            return Comparison::Different;
        if (common == 0)
            return first_got == second_got ? Comparison::Same : Comparison::Different;
        offset += common;
    }
}

static ActiveMaterial material_of(char choice)
{
    return choice == '1' ? ActiveMaterial::OwnDesign : ActiveMaterial::StandardColours;
}

// Tells which variant the open active file holds, by its bytes. A variant is looked at only where
// the switch would find and copy it: a file, and a regular one. What cannot be read makes the
// judgement Unreadable, unless the other variant is found to be the active file's.
void open_variants(OpenVariants &variants, bool held)
{
    for (std::size_t at = 0; at < sizeof CHOICES; ++at) {
        char path[VARIANT_PATH_SIZE];
        variant_path(CHOICES[at], path);
        variants.opened[at] = OpenResult::Absent;
        if (file_is_present(path) && held)
            variants.opened[at] = open_held_file(path, true, variants.file[at], variants.facts[at], variants.hold[at],
                                                 variants.reason[at]);
        else if (file_is_present(path))
            variants.opened[at] =
                open_regular_file(path, true, variants.file[at], variants.facts[at], variants.reason[at]);
    }
}

void close_variants(OpenVariants &variants)
{
    for (std::size_t at = 0; at < sizeof CHOICES; ++at) {
        release_hold(variants.hold[at]);
        if (variants.opened[at] == OpenResult::Opened)
            close_file(variants.file[at]);
        variants.opened[at] = OpenResult::Absent;
    }
}

MaterialStatus judge_against(const OpenVariants &variants, FileHandle file, const FileFacts &facts)
{
    MaterialStatus unreadable{ActiveMaterial::Neither, nullptr, 0};
    for (std::size_t at = 0; at < sizeof CHOICES; ++at) {
        const char choice = CHOICES[at];
        if (variants.opened[at] == OpenResult::Failed)
            unreadable = {ActiveMaterial::Unreadable, variants.reason[at], choice};
        if (variants.opened[at] != OpenResult::Opened)
            continue;
        bool file_failed = false;
        const char *reason = nullptr;
        const Comparison comparison =
            compare_contents(file, facts, variants.file[at], variants.facts[at], file_failed, reason);
        if (comparison == Comparison::Same)
            return {material_of(choice), nullptr, 0};
        if (comparison == Comparison::Failed)
            unreadable = {ActiveMaterial::Unreadable, reason, file_failed ? '\0' : choice};
    }
    return unreadable;
}

MaterialStatus judge_file(FileHandle file, const FileFacts &facts)
{
    OpenVariants variants{};
    open_variants(variants);
    const MaterialStatus status = judge_against(variants, file, facts);
    close_variants(variants);
    return status;
}

bool is_model_folder()
{
    return entry_exists(FOLDERMASK) || folder_is_present(VARIANTFOLDER);
}

MaterialStatus active_material()
{
    if (!entry_exists(FOLDERMASK))
        return {ActiveMaterial::Absent, nullptr, 0};
    FileHandle active{};
    FileFacts facts{};
    const char *reason = nullptr;
    switch (open_regular_file(FOLDERMASK, true, active, facts, reason)) {
    case OpenResult::Opened:
        break;
    case OpenResult::Absent: // a link that leads nowhere
        return {ActiveMaterial::Absent, nullptr, 0};
    case OpenResult::Link: // only where links are not followed
    case OpenResult::NotRegular:
        return {ActiveMaterial::NotAFile, kind_of_entry(FOLDERMASK), 0};
    case OpenResult::Failed:
        return {ActiveMaterial::Unreadable, reason, 0};
    }
    const MaterialStatus status = judge_file(active, facts);
    close_file(active);
    return status;
}

// True when `file` holds the bytes of the active file. What cannot be read does not.
bool same_bytes(FileHandle file, const FileFacts &facts, const ActiveFile &active)
{
    bool active_failed = false;
    const char *reason = nullptr;
    return active.opened == OpenResult::Opened &&
           compare_contents(active.file, active.facts, file, facts, active_failed, reason) == Comparison::Same;
}

const char *reason_with(const char *what, const char *reason)
{
    static char text[512];
    // `reason` may be an earlier text of this very call.
    char joined[sizeof text];
    std::size_t length = 0;
    for (const char *part : {what, reason})
        for (; *part != '\0' && length + 1 < sizeof joined; ++part)
            joined[length++] = *part;
    joined[length] = '\0';
    std::memcpy(text, joined, length + 1);
    return text;
}

const char *name_or_null(const char *name)
{
    return name[0] != '\0' ? name : nullptr;
}
