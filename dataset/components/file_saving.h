// Saving into files without losing the old contents: the bytes go to a new file beside the
// target, which is synced and then renamed over the target. Loading opens a file for reading
// while others may read it but not write it.
#pragma once

#include <functional>
#include <memory>

#include "core/qvl_stream.h"
#include "core/shared_types.h"

namespace qvl {

// The 8-bit name when not empty, else the wide one. 50660 when the sync or the rename fails;
// the new file is removed on every failure.
void SaveToFileSafely(const AnsiString& FileName, const WideString& FileNameUnicode,
                      const std::function<void(TQVLStream&)>& Write);
std::unique_ptr<TQVLStream> OpenFileForLoading(const AnsiString& FileName,
                                               const WideString& FileNameUnicode);

} // namespace qvl
