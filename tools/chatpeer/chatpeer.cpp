// chatpeer: takes part in a quillo chat place from a terminal. It behaves on the wire exactly as
// quillo does (same session, same packets, same announcements) and prints, one line each in
// UTF-8, what quillo would show:
//   line [colour] text       a history line (welcome, own and received lines)
//   caption text             the caption after a join, a leave or a host change
//   join N / leave N / host  what changed it (N: the new count)
//   warning text             a box quillo would show during the chat
//   ready id N count N host N   entered the chat
//   end code text            a setup failure (exit status: the end code)
//   left                     left the place (stdin closed, SIGTERM or SIGINT)
// Every line read from stdin is sent as a chat line, as if typed into the input line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "chat/chat_session.h"
#include "chat/chat_text.h"
#include "common/cp932.h"

namespace {

constexpr std::size_t kNameBytes = 20;
constexpr std::size_t kInputBytes = 66;

struct Options {
    std::string name = "chatpeer";
    int32_t colour = 0;
    std::string provider = "local";
    std::optional<std::string> host;
    bool create = false;
    bool join = false;
    int index = 0;
    int tries = 1;  // searches before a join gives up on finding any place
};

void usage() {
    std::cerr << "usage: chatpeer [--name NAME] [--colour N] [--provider local|tcp|INDEX]\n"
                 "                [--host HOST] (--create | --join [--index N] [--tries N])\n";
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--create") {
            o->create = true;
        } else if (a == "--join") {
            o->join = true;
        } else if ((a == "--name") && (v = value())) {
            o->name = v;
        } else if ((a == "--colour" || a == "--color") && (v = value())) {
            o->colour = std::atoi(v);
        } else if (a == "--provider" && (v = value())) {
            o->provider = v;
        } else if (a == "--host" && (v = value())) {
            o->host = v;
        } else if (a == "--index" && (v = value())) {
            o->index = std::atoi(v);
        } else if (a == "--tries" && (v = value())) {
            o->tries = std::max(1, std::atoi(v));
        } else {
            return false;
        }
    }
    return o->create != o->join;
}

// The first len bytes of s without cutting a double-byte character, as the input line keeps it.
std::string cut_chars(const std::string& s, std::size_t len) {
    std::size_t n = 0;
    while (n < s.size()) {
        const std::size_t step = is_lead_byte(static_cast<unsigned char>(s[n])) ? 2 : 1;
        if (n + step > len) break;
        n += step;
    }
    return s.substr(0, std::min(n, s.size()));
}

class Printer : public ChatEvents {
  public:
    explicit Printer(const ChatSession& session) : session_(session) {}

    void print(const std::string& utf8) {
        std::lock_guard lock(m_);
        std::cout << utf8 << '\n' << std::flush;
    }
    void line(const std::string& cp932, int32_t colour) {
        print("line [" + std::to_string(colour) + "] " + from_cp932(cp932));
    }

    // Receive thread.
    void append_line(const std::string& text, int32_t colour) override { line(text, colour); }
    void caption_changed() override {
        const int32_t count = session_.count();
        const int32_t host = session_.host();
        std::lock_guard lock(m_);
        if (count > shown_count_) std::cout << "join " << count << '\n';
        if (count < shown_count_) std::cout << "leave " << count << '\n';
        if (host != shown_host_) std::cout << "host\n";
        std::cout << "caption " << caption_text(count, host) << '\n' << std::flush;
        shown_count_ = count;
        shown_host_ = host;
    }
    void announce_failed() override { print("warning プレイヤーデータ送信失敗"); }

    void entered() {
        shown_count_ = session_.count();
        shown_host_ = session_.host();
        print("caption " + caption_text(shown_count_, shown_host_));
    }

  private:
    const ChatSession& session_;
    std::mutex m_;
    int32_t shown_count_ = 0;
    int32_t shown_host_ = 0;
};

int stop_pipe[2] = {-1, -1};

void on_signal(int) {
    const char c = 0;
    [[maybe_unused]] auto n = ::write(stop_pipe[1], &c, 1);
}

int pick_provider(const std::vector<net::Provider>& providers, const std::string& wanted) {
    for (std::size_t i = 0; i < providers.size(); ++i) {
        const bool tcp = providers[i].name.find("TCP") != std::string::npos;
        if ((wanted == "tcp" && tcp) || (wanted == "local" && !tcp)) return static_cast<int>(i);
    }
    char* end = nullptr;
    const long i = std::strtol(wanted.c_str(), &end, 10);
    if (end && *end == 0 && !wanted.empty()) return static_cast<int>(i);
    return -1;
}

// Setup as quillo's setup screen runs it; None or the end code.
EndCode enter(ChatSession& s, const Options& o, const std::string& own_name) {
    if (o.host) s.set_address_prompt([h = *o.host] { return std::optional<std::string>(h); });
    for (int attempt = 0;; ++attempt) {
        const EndCode made = attempt > 0 ? s.remake_engine() : s.make_engine();
        if (made != EndCode::None) return made;
        const SearchResult r = s.init_and_search(pick_provider(s.providers(), o.provider));
        if (r.end != EndCode::None) return r.end;
        const bool found = !r.failed && static_cast<std::size_t>(o.index) < s.sessions().size();
        if (o.create && !r.failed) break;
        if (o.join && found) break;
        if (attempt + 1 >= o.tries) return o.create ? EndCode::PlaceCreate : EndCode::PlaceJoin;
    }
    const EndCode opened = o.create ? s.create_place() : s.join_place(o.index);
    if (opened != EndCode::None) return opened;
    if (const EndCode code = s.create_player(own_name); code != EndCode::None) return code;
    return s.p_alllist();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage();
        return 0;
    }
    if (!parse(argc, argv, &o)) {
        usage();
        return 64;
    }
    const auto name = to_cp932(o.name);
    if (!name) {
        std::cerr << "chatpeer: the name has no CP932 form\n";
        return 64;
    }
    const std::string own_name = cut_bytes(*name, kNameBytes);

    if (::pipe(stop_pipe) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    ChatSession session;
    Printer out(session);
    if (const EndCode code = enter(session, o, own_name); code != EndCode::None) {
        const EndMessage m = end_message(code);
        std::string text = m.text ? m.text : "";
        for (auto& c : text) c = c == '\n' ? ' ' : c;
        out.print("end " + std::to_string(static_cast<uint32_t>(code)) + " " + text);
        session.leave();
        return static_cast<int>(code);
    }
    out.entered();
    out.line(own_name + *to_cp932("　さん、いらっしゃい♪"), o.colour);
    out.print("ready id " + std::to_string(session.own_id()) + " count " +
              std::to_string(session.count()) + " host " + std::to_string(session.host()));
    if (const EndCode code = session.start_receive(&out); code != EndCode::None) {
        out.print("end " + std::to_string(static_cast<uint32_t>(code)));
        session.leave();
        return static_cast<int>(code);
    }

    // Where friends find the place, printed whenever it changes: the router answers within
    // seconds of the start, and a mapping can come or go later, so it is looked at every second
    // for the first minute and every minute after.
    std::string reach;
    const auto started = std::chrono::steady_clock::now();
    auto print_reach = [&] {
        std::string now;
        for (const auto& a : session.host_box_addresses()) now += " " + a;
        if (now != reach) out.print("reach" + now);
        reach = now;
        return std::chrono::steady_clock::now() - started < std::chrono::minutes(1) ? 1000 : 60000;
    };
    int next_look = print_reach();
    std::string pending;
    for (bool open = true; open;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, next_look);
        if (ready == 0) next_look = print_reach();
        if (ready <= 0) continue;  // EINTR: the signal also wrote the pipe
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            open = false;
        } else {
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos || (!open && !pending.empty())) {
            std::string text = pending.substr(0, eol);
            pending.erase(0, eol == std::string::npos ? pending.size() : eol + 1);
            if (!text.empty() && text.back() == '\r') text.pop_back();
            const auto cp932 = to_cp932(text);
            if (!cp932) {
                out.print("warning the line has no CP932 form");
                continue;
            }
            const std::string typed = cut_chars(*cp932, kInputBytes);
            if (typed.empty()) continue;  // an empty input line is neither shown nor sent
            const std::string echo = own_name + " >" + typed;
            out.line(echo, o.colour);
            if (net::failed(session.send_line(echo, o.colour)))
                out.print("warning 通常メッセージ送信失敗");
        }
    }
    session.leave();
    out.print("left");
    return 0;
}
