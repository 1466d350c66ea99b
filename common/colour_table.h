#pragma once
// The text colour table shared by the chat window and the editor's preview: a signed index
// 0..17 travels in chat packets and color.det; what it looks like is decided here.
#include <cstdint>

// 0x00RRGGBB for index 0..17; false outside (the caller keeps its previous colour).
bool colour_of(int32_t index, uint32_t* rgb);
