#pragma once
// How the chat program ends. None is the ordinary end (the window closed, the exit button);
// every other code is a failure during start-up or session setup, shown in a box before the
// program goes. The numbers are what the user and scripts see (chatpeer prints them and ends
// with them), so they never change; no failure uses 6.
#include <cstdint>

enum class EndCode : uint32_t {
    None = 0,
    NoEngine = 1,      // the session engine cannot be made
    NoProviders = 2,   // the providers cannot be listed, or a remade engine cannot be made
    ProviderInit = 3,  // the chosen provider cannot be initialised
    NameWrite = 4,     // name.det cannot be written
    PlaceCreate = 5,   // the chat place cannot be created
    PlaceJoin = 7,     // the chosen place cannot be joined
    EventCreate = 8,   // the receive event cannot be made
    PlayerCreate = 9,  // the own player cannot be created
    PlayerList = 10,   // the players cannot be counted
    ThreadStart = 11,  // the receive thread cannot be started
};
