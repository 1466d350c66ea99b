// The environment moves the chat's ports: a port number takes effect, anything else is ignored.
#include "chat/chat_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

TEST(ChatEngineConfig, QuilloPortNamesTheListeningPort) {
    struct Case {
        const char* value;  // nullptr: not set
        std::optional<uint16_t> port;
    };
    for (Case c :
         {Case{nullptr, std::nullopt}, Case{"30000", 30000}, Case{"0", std::nullopt},
          Case{"70000", std::nullopt}, Case{"12ab", std::nullopt}, Case{"", std::nullopt}}) {
        if (c.value)
            setenv("QUILLO_PORT", c.value, 1);
        else
            unsetenv("QUILLO_PORT");
        EXPECT_EQ(chat_engine_config().listen_port, c.port) << (c.value ? c.value : "unset");
    }
    unsetenv("QUILLO_PORT");
}

}  // namespace
