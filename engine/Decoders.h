#pragma once
// The engine's decoders, behind one entry: open a File as a SampleSource.

#include <soundsystem/audio/AudiereApi.h>

namespace adr {

// Opens a decoder reading file in the given format; FF_AUTODETECT probes the decoders in a fixed
// order (Decoders.cpp says why that order). Returns a source with no reference that holds one on
// file, or nullptr when no decoder accepts the bytes (the file is then left as the caller gave it:
// the caller's own reference, if any, is untouched). Never throws.
audiere::SampleSource* openDecoder(audiere::File* file, audiere::FileFormat format);

// Opens a file on disk as a File (no reference), or nullptr.
audiere::File* openDiskFile(const char* filename);

// Opens a File over size bytes at buffer, which are not copied (no reference), or nullptr.
audiere::File* createMemoryFile(const void* buffer, std::int32_t size);

// True when file is one of createMemoryFile's: data and size are then the bytes it reads.
bool memoryFileBytes(audiere::File* file, const void*& data, std::int32_t& size);

// "description:ext,ext;description:ext..." for every format the decoders read.
const char* supportedFileFormats();

} // namespace adr
