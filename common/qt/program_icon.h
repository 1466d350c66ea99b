#pragma once
// The programs' icons, drawn in code: the windows use them, and the build draws the same
// pictures into the desktop's icon theme.
#include <QIcon>
#include <QImage>

enum class ProgramIcon { chat, skin_editor, address_tool };

// The icon at size × size pixels, on a transparent ground.
QImage draw_program_icon(ProgramIcon which, int size);
// The window icon (drawn at the sizes title bars and task lists use).
QIcon program_icon(ProgramIcon which);
