#pragma once
// Paths of the editor. Dialog file names and the picture directory are native paths
// (UTF-8, "/" separates); the model's picture fields are CP932 bytes.
#include <string>

#include "common/k_skin.h"

// The folder of a native path: the bytes before the last "/" ("/" itself for a file in the
// root; empty when there is no "/").
std::string native_folder(const std::string& path);

// The name a skin is saved under: ".qsk" is appended unless the extension (from the last "."
// after the last "/") is exactly ".qsk", compared byte for byte with case.
std::string with_qsk(const std::string& path);

// The default skin file: skin/def/def.qsk below the editor's folder. An installed editor works
// on the user's own copy of the shipped default skin, def/ in user_skin_folder() (copied
// there, pictures too, when it is missing).
std::string default_skin_file(const std::string& exe_dir);

// A model picture field: the name as CP932 bytes, as the skin file will hold it. Throws
// PictureNameError for the slot when the name has no CP932 form. The folder the name is
// found in stays a native path beside the model: it need not have a CP932 form.
std::string model_picture_name(const std::string& name_utf8, int slot);
