// What from-nifti asks of its input before any of it is read: regular files only, sizes that
// a NIfTI-1 header can give, and an output and a memory that the input justifies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nifti.hpp"

namespace kestio {

// Why the image `name` cannot be read as from-nifti reads it, found before the NIfTI library
// opens anything: a file it would open that is not a regular file (a FIFO would block), or a
// NIfTI-1 or Analyze header whose 16-bit sizes no image has (a size above 32767 reads negative
// there). Nothing when the NIfTI library may go on.
std::optional<std::string> inputUnfit(const std::string& name);

// The image's data file, open at its first value through a descriptor that was found to be a
// regular file; nothing, with why, otherwise.
std::optional<std::string> openData(const nifti_image& nim, std::optional<Znz>& out);

// The bytes of the files the image is read from (its header and its data).
std::uint64_t inputBytes(const nifti_image& nim);

// What writing the set of `layout` from this input costs, or why it may not be written: an
// output that the input does not justify (without --allow-large), or a plane's working memory
// that the process cannot have. Asked before any output is made.
std::optional<std::string> costUnjustified(const nifti_image& nim, const Layout& layout,
                                           bool allowLarge);

// The bytes of a set's three files for `layout`: 16-bit values, the header, and the info
// file's lines for every frame and plane.
double setBytes(const Layout& layout);

}  // namespace kestio
