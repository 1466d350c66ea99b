/*
 * Builds the chat window's small texts from the arguments alone, with no state shared between
 * calls; caption_text takes its padded numbers from itoan.
 */
#include "chat_text.h"

#include <array>

std::string itoan(int32_t value, int width) {
    if (width <= 0) return {};
    std::string field(static_cast<std::size_t>(width), ' ');
    // 64 bits so that the magnitude of the most negative value fits.
    int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
    // Digits go in from the right; the loop body runs once even for 0, which so shows as "0".
    int pos = width - 1;
    do {
        // Digits remain but no cell does: 123 in width 2 gives "**".
        if (pos < 0) return std::string(static_cast<std::size_t>(width), '*');
        field[static_cast<std::size_t>(pos--)] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        // The sign needs a cell too: -12 fits width 3, but gives "**" in width 2.
        if (pos < 0) return std::string(static_cast<std::size_t>(width), '*');
        field[static_cast<std::size_t>(pos)] = '-';
    }
    return field;
}

std::string line_under_name(const std::string& line, const std::string& name) {
    static const std::string mark = " >";
    // Tested first because a name may itself hold " >": for "a >b", the replacement below would
    // turn "a >b >hi" into "a >b >b >hi".
    if (line.starts_with(name + mark)) return line;
    const auto at = line.find(mark);
    return at == std::string::npos ? name + mark + line : name + line.substr(at);
}

std::string caption_text(int32_t count, int32_t host) {
    std::string caption = "◆Rarezu◇　" + itoan(count, 2) + "/" + itoan(50, 3);
    if (host == 1) caption += "　HOST";
    return caption;
}

EndMessage end_message(EndCode code) {
    static constexpr const char* kEnd = "終了";
    // Indexed by the code's number, so the empty entries must keep their places.
    static const std::array<EndMessage, 12> kMessages = {{
        {},
        {"DirectPlay オブジェクトを\n作れませんでした\n終了します", kEnd, BoxIcon::None},
        {"サービス・プロバイダの\n列挙に失敗しました\n終了します", kEnd, BoxIcon::None},
        {"サービス・プロバイダの\n初期化に失敗しました\n終了します", kEnd, BoxIcon::None},
        {"nameの書き込みに\n失敗しました\n終了します", kEnd, BoxIcon::None},
        {"セッションの作成に\n失敗しました\n終了します", kEnd, BoxIcon::None},
        {},  // no failure ends with 6
        {"セッションの参加に失敗しました\n終了します", kEnd, BoxIcon::Warning},
        {"イベントオブジェクト作成に失敗しました\n終了します", kEnd, BoxIcon::Warning},
        {"プレイヤーの作成に失敗しました\n終了します", kEnd, BoxIcon::Warning},
        {"プレイヤーの列挙に失敗しました\n終了します", kEnd, BoxIcon::Warning},
        {"スレッド作成に失敗しました\n終了します", kEnd, BoxIcon::Warning},
    }};
    const auto i = static_cast<uint32_t>(code);
    return i < kMessages.size() ? kMessages[i] : EndMessage{};
}
