// Which Windows reparse points are links. A reparse point carries a tag that names the filter that
// owns it; only a name surrogate stands for another entry of the file system (a symbolic link, a
// junction or mount point, a link that WSL made). Every other tag marks a file whose data a filter
// keeps: a cloud placeholder, a deduplicated or a system-compressed file, and tags unknown today.
#ifndef VELMORA_REPARSE_TAG_H
#define VELMORA_REPARSE_TAG_H

#include <cstdint>

// IsReparseTagNameSurrogate, for a tag as the system gives it.
bool reparse_tag_is_link(std::uint32_t tag);

#endif
