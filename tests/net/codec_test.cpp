// The pure decoders: frames, search datagrams and the address the user names.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/discovery.h"
#include "net/frame.h"
#include "tests/net/test_session.h"

namespace net {
namespace {

// Takes ints so that 0xFF and 'h' can stand in one list without casts. Each value is narrowed to
// its low byte without a check, so 256 would silently become 0.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    return std::vector<uint8_t>(v.begin(), v.end());
}

// decode_frame must use up the whole buffer: the length in front has to match the bytes that
// follow, neither fewer nor more. The rows that fail differ from the five-byte ping in a byte or
// two, so each points at one check.
TEST(FrameCodec, DecodesExactlyOneWellFormedFrame) {
    auto ping = encode_frame(FrameType::ping, {});
    // Four length bytes, lowest first, then the type. The length counts the type byte but not
    // itself, so a ping without a payload says 1, and 11 is the type.
    EXPECT_EQ(ping, bytes({1, 0, 0, 0, 11}));
    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        bool ok;
    } cases[] = {
        {"ping", ping, true},
        {"ping with the host it hears", encode_frame(FrameType::ping, encode(PingMsg{7, {}})),
         true},
        {"data", encode_data_frame(7, bytes({1, 2, 3})), true},
        {"dropped", bytes({1, 0, 0, 0, 12}), true},
        {"empty", {}, false},
        {"length only", bytes({1, 0, 0, 0}), false},
        {"zero length", bytes({0, 0, 0, 0}), false},
        {"length past the end", bytes({2, 0, 0, 0, 11}), false},
        {"trailing byte", bytes({1, 0, 0, 0, 11, 0}), false},
        {"unknown type 0", bytes({1, 0, 0, 0, 0}), false},
        {"unknown type 16", bytes({1, 0, 0, 0, 16}), false},
        {"above the limit", bytes({0xFF, 0xFF, 0xFF, 0xFF, 11}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_frame(c.in).has_value(), c.ok) << c.what;

    // The bytes are read lowest first, so {0, 0, 1, 0} is 1 * 65536. That is the largest body
    // accepted when no limit is passed; the next value, {1, 0, 1, 0} or 65537, is refused.
    std::array<uint8_t, 4> limit{0, 0, 1, 0};  // 65536
    EXPECT_EQ(frame_body_length(limit), 65536u);
    limit = {1, 0, 1, 0};
    EXPECT_FALSE(frame_body_length(limit));
}

// What a host passes on between two players without a link: a well-formed data frame or
// heartbeat, for a player, and nothing else.
TEST(FrameCodec, RelayFramesCarryOnlyWellFormedDataAndHeartbeats) {
    auto data = encode_data_frame(0, bytes({'h', 'i'}));
    // Drops the four length bytes and the type byte, since a relay message carries the inner type
    // in a field of its own. What stays is the recipient, four zero bytes, and then 'h', 'i'.
    std::vector<uint8_t> data_payload(data.begin() + 5, data.end());
    // Wraps a payload in a sound outer frame, so that a row can fail through its relay payload and
    // not through the framing.
    auto relay = [](std::vector<uint8_t> p) { return encode_frame(FrameType::relay, p); };
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        bool ok;
    } cases[] = {
        {"data", encode(RelayMsg{7, FrameType::data, data_payload}), true},
        {"heartbeat", encode(RelayMsg{7, FrameType::ping, encode(PingMsg{9, {}})}), true},
        {"empty heartbeat", encode(RelayMsg{7, FrameType::ping, {}}), true},
        {"to nobody", encode(RelayMsg{0, FrameType::data, data_payload}), false},
        {"a host's frame", encode(RelayMsg{7, FrameType::destroy, encode(DestroyMsg{3})}), false},
        {"a relay inside", encode(RelayMsg{7, FrameType::relay, data_payload}), false},
        {"data cut short", encode(RelayMsg{7, FrameType::data, bytes({0, 0})}), false},
        {"heartbeat too long", encode(RelayMsg{7, FrameType::ping, bytes({1, 2, 3, 4, 5})}), false},
        {"no inner type", bytes({7, 0, 0, 0}), false},
    };
    for (const auto& c : cases) {
        auto frame = decode_frame(relay(c.payload));
        // decode_frame looks at length and type and not at the payload, so even the rows marked
        // false must get this far. The assert also guards the dereference below.
        ASSERT_TRUE(frame) << c.what;
        EXPECT_EQ(payload_well_formed(*frame), c.ok) << c.what;
        auto m = decode_relay(c.payload);
        // payload_well_formed and decode_relay are two ways to the same verdict and have to agree
        // on each row. If they drifted apart, a frame could pass the first check and then fail to
        // decode.
        EXPECT_EQ(m.has_value(), c.ok) << c.what;
        if (m) {
            // Compares bytes and not fields: what is accepted has one encoding, so decoding and
            // encoding again changes nothing.
            EXPECT_EQ(encode(*m), c.payload) << c.what;
        }
    }
}

TEST(FrameCodec, MessagesRoundTripAndRejectDamage) {
    PlayerOkMsg ok;
    ok.id = 42;
    ok.order = 3;
    ok.token[0] = 9;
    ok.host = 7;
    // One address is empty and the other is not, so the list holds strings of zero and of three
    // bytes, and a slip in reading the first entry would shift the second.
    ok.players = {{7, 1, "player", "", 4000}, {8, 2, "player", "::1", 4001}};
    auto payload = encode(ok);
    auto back = decode_player_ok(payload);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, 42u);
    EXPECT_EQ(back->token, ok.token);
    ASSERT_EQ(back->players.size(), 2u);
    EXPECT_EQ(back->players[1].address, "::1");
    EXPECT_EQ(back->players[1].port, 4001);
    // Every shorter prefix and any trailing byte is refused.
    for (size_t n = 0; n < payload.size(); ++n)
        EXPECT_FALSE(decode_player_ok(std::span(payload.data(), n))) << n;
    // The payload is changed in place, after the prefix loop has used it at its true length.
    payload.push_back(0);
    EXPECT_FALSE(decode_player_ok(payload));

    // A hello's proof holds for one token and one link key only.
    const Token token{1, 2, 3}, other_token{1, 2, 4};
    // The second token differs from the first in its third byte alone, and the second key has the
    // same length as the first, so a mismatch below comes from the values and not from the sizes.
    const std::vector<uint8_t> key(32, 7), other_key(32, 8);
    HelloMsg hello{Guid::random(), 5, hello_proof(token, key)};
    auto hello_back = decode_hello(encode(hello));
    ASSERT_TRUE(hello_back);
    EXPECT_EQ(hello_back->id, 5u);
    EXPECT_TRUE(proofs_equal(hello_back->proof, hello_proof(token, key)));
    // One input is changed at a time. A proof made from the token alone would pass this line and
    // fail the next one, and a proof made from the key alone would do the reverse.
    EXPECT_FALSE(proofs_equal(hello_back->proof, hello_proof(other_token, key)));
    EXPECT_FALSE(proofs_equal(hello_back->proof, hello_proof(token, other_key)));
    EXPECT_FALSE(decode_hello(encode(HelloMsg{Guid::random(), 0, {}})));  // id 0 is nobody
    // A name longer than any we send is refused rather than trusted.
    EXPECT_FALSE(decode_player_request(encode(PlayerRequestMsg{std::string(300, 'x')})));
    // A ping payload is either empty or starts with a whole four-byte id, so a single byte is
    // refused.
    EXPECT_FALSE(payload_well_formed(Frame{FrameType::ping, {1}}));
    EXPECT_EQ(decode_ping(encode(PingMsg{7, {}}))->hears, std::optional<PlayerId>(7));
    EXPECT_FALSE(decode_ping({})->hears);  // an older engine's ping tells nothing
    // The players the sender misses: whole ids, and never more than a session holds.
    auto missing = decode_ping(encode(PingMsg{std::nullopt, {3, 4}}));
    ASSERT_TRUE(missing);
    // The list of missing players follows the id, so the id's place has to be filled even when
    // nobody is heard. Zero fills it, and nullopt therefore comes back as 0 here, whereas an empty
    // payload gives nullopt.
    EXPECT_EQ(missing->hears, std::optional<PlayerId>(0));
    EXPECT_EQ(missing->unheard, (std::vector<PlayerId>{3, 4}));
    // The first four bytes read as id 7, and the two left over are half an id.
    EXPECT_FALSE(decode_ping(bytes({7, 0, 0, 0, 3, 0})));
    // One id more than the limit, so the refusal comes from the count; the ids themselves are
    // whole and not 0.
    EXPECT_FALSE(decode_ping(encode(PingMsg{7, std::vector<PlayerId>(kMaxRosterEntries + 1, 3)})));
    // A new host's list of the players: whole ids, none of them 0, at least one, never more
    // than a session holds.
    EXPECT_EQ(decode_roster(encode(RosterMsg{{7, 8}}))->ids, (std::vector<PlayerId>{7, 8}));
    // In order: no id at all, three bytes of an id, the ids 7 and 0, and one id too many. The
    // third has a sound length, so it is the zero id that gets it refused.
    for (const auto& bad : {bytes({}), bytes({7, 0, 0}), bytes({7, 0, 0, 0, 0, 0, 0, 0}),
                            encode(RosterMsg{std::vector<PlayerId>(kMaxRosterEntries + 1, 3)})})
        EXPECT_FALSE(decode_roster(bad));
    auto data = decode_data(bytes({1, 0, 0, 0, 'h', 'i'}));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->to, 1u);
    EXPECT_EQ(data->payload, bytes({'h', 'i'}));
    EXPECT_FALSE(decode_data(bytes({1, 0, 0})));
    EXPECT_FALSE(payload_well_formed(Frame{FrameType::data, bytes({1, 0, 0})}));
    // The recipient alone is enough: a message of no bytes is still a message, so four bytes is
    // the shortest data payload.
    EXPECT_TRUE(payload_well_formed(Frame{FrameType::data, bytes({1, 0, 0, 0})}));
}

TEST(DiscoveryCodec, RequestsAndRepliesSealedToTheSearcher) {
    const auto& keys = testing::test_search_keys();
    const auto req = testing::test_request(1234);
    auto r = decode_request(encode_request(req));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->application, testing::kTestApplication);
    EXPECT_EQ(r->nonce, 1234u);
    EXPECT_EQ(r->reply_key, keys.public_key);

    SearchReply rep{
        testing::kTestApplication, 1, Guid::random(), 68, 50, 3, 5000, "Quillo:Ver1.2", {}, 0, {}};
    // The reply is sealed with the key that came out of the decoded request, not with the one in
    // keys. Opening it below shows that the key survived the trip in the request.
    auto wire = encode_reply(rep, r->reply_key);
    auto back = decode_reply(wire, keys);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "Quillo:Ver1.2");
    EXPECT_EQ(back->port, 5000);
    EXPECT_EQ(back->current_players, 3u);
    // Nothing of what the reply says is in clear.
    const std::string name = "Quillo:Ver1.2";
    // std::search gives back the end of the range when it finds nothing, so equality means that
    // the name does not appear in the datagram.
    EXPECT_EQ(std::search(wire.begin(), wire.end(), name.begin(), name.end()), wire.end());

    auto bad_magic = wire;
    bad_magic[0] = 'X';
    auto altered = wire;
    // The first six bytes are a header outside the seal, and the middle of the datagram lies
    // beyond them, in the sealed part. Flipping a bit with XOR is sure to change the byte,
    // whatever the random sealing put there.
    altered[wire.size() / 2] ^= 1;
    auto truncated = std::vector<uint8_t>(wire.begin(), wire.end() - 1);
    auto trailing = wire;
    trailing.push_back(0);
    for (const auto& d : {bad_magic, altered, truncated, trailing})
        EXPECT_FALSE(decode_reply(d, keys));
    EXPECT_FALSE(decode_reply(wire, SearchKeys::fresh()));  // sealed to another searcher
    EXPECT_TRUE(encode_reply(rep, SearchKey{}).empty());    // a key of nobody gets nothing
    // Requests and replies are both datagrams of the discovery protocol, so each decoder has to
    // turn down the other's.
    EXPECT_FALSE(decode_request(wire));                     // a reply is no request
    EXPECT_FALSE(decode_reply(encode_request(req), keys));
    // A reply without a port gives nowhere to connect to, so the decoder refuses it although the
    // seal is good. rep keeps this value until the port is put back below.
    rep.port = 0;
    EXPECT_FALSE(decode_reply(encode_reply(rep, keys.public_key), keys));

    // A host behind a router that forwards a port says where the internet reaches it.
    rep.port = 5000;
    rep.external = asio::ip::make_address_v4("203.0.113.9");
    rep.external_port = 5001;
    auto forwarded = decode_reply(encode_reply(rep, keys.public_key), keys);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->external, rep.external);
    EXPECT_EQ(forwarded->external_port, 5001);
    rep.external_port = 0;
    // Neither a name nor an outside port is required: the same reply with both left blank still
    // decodes, unlike the one whose own port was 0.
    rep.name = "";
    EXPECT_TRUE(decode_reply(encode_reply(rep, keys.public_key), keys));
}

TEST(DiscoveryCodec, ARequestHoldsTheLargestReplyAndShortOnesAreNone) {
    auto req = testing::test_request(1234, true);
    auto wire = encode_request(req);
    ASSERT_EQ(wire.size(), kSearchRequestBytes);
    EXPECT_TRUE(decode_request(wire)->direct);
    req.direct = false;
    EXPECT_FALSE(decode_request(encode_request(req))->direct);
    // The longest name together with an outside address makes the largest reply. The address list
    // is empty, because a list has to fit into whatever room is left under this same size.
    SearchReply largest{testing::kTestApplication,
                        1,
                        Guid::random(),
                        0,
                        50,
                        3,
                        5000,
                        std::string(kMaxNameBytes, 'x'),
                        asio::ip::make_address_v4("203.0.113.9"),
                        5000,
                        {}};
    EXPECT_EQ(encode_reply(largest, req.reply_key).size(), kMaxReplyBytes);
    // Requests are padded to a fixed size at least as large as the largest reply, so a host does
    // not send back more bytes than it was asked with.
    EXPECT_LE(kMaxReplyBytes, kSearchRequestBytes);
    for (size_t cut : {size_t(0), size_t(26), kSearchRequestBytes - 1})
        EXPECT_FALSE(decode_request(std::span(wire.data(), cut))) << cut;
    auto longer = wire;
    longer.push_back(0);
    EXPECT_FALSE(decode_request(longer));

    // The middle address carries a scope, %1. asio compares the scope along with the address, so
    // the endpoint check below fails if the encoding drops it.
    for (const char* searcher : {"192.0.2.7", "fe80::1%1", "::1"}) {
        ForwardedRequest f{req, {asio::ip::make_address(searcher), 4000}, 320, {}};
        auto back = decode_forwarded(encode_forwarded(f));
        ASSERT_TRUE(back) << searcher;
        EXPECT_EQ(back->searcher, f.searcher) << searcher;
        EXPECT_EQ(back->request_bytes, 320);
        EXPECT_EQ(back->request.nonce, 1234u);
    }
    auto f = encode_forwarded({req, {asio::ip::make_address("::1"), 4000}, 320, {}});
    EXPECT_FALSE(decode_forwarded(std::span(f.data(), f.size() - 1)));
    EXPECT_FALSE(decode_request(f));

    // The answers heard go in the padding, as many as it holds, and on with a passed-on request
    // beside the address asked; a copy that says neither still passes a request on.
    auto heard = req;
    // Five tags more than fit. Multiplying by 7919 gives 0, 7919, 15838 and so on, so a tag that
    // is skipped, repeated or read at the wrong offset shows up in the comparison.
    for (uint32_t i = 0; i < kMaxHeardTags + 5; ++i) heard.heard.push_back(i * 7919u);
    auto padded = encode_request(heard);
    EXPECT_EQ(padded.size(), kSearchRequestBytes);
    // Cuts the expected list the way the encoder must: the first kMaxHeardTags stay, in order, and
    // the rest are dropped without failing the request.
    heard.heard.resize(kMaxHeardTags);
    EXPECT_EQ(decode_request(padded)->heard, heard.heard);
    EXPECT_TRUE(decode_request(encode_request(req))->heard.empty());
    ForwardedRequest with{heard,
                          {asio::ip::make_address("192.0.2.7"), 4000},
                          368,
                          asio::ip::make_address("192.0.2.1")};
    auto back = decode_forwarded(encode_forwarded(with));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->asked, with.asked);
    EXPECT_EQ(back->request.heard, heard.heard);
    auto older = encode_forwarded(with);
    // Removes the two optional parts from the end: one byte and four for the IPv4 address asked,
    // then one byte and four for each tag. The sum holds because asked is IPv4 and the tag list is
    // full.
    older.resize(older.size() - (1 + 4) - (1 + 4 * kMaxHeardTags));  // no address asked, no list
    back = decode_forwarded(older);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->asked.is_unspecified());
    EXPECT_TRUE(back->request.heard.empty());
}

// A searcher that asks for every address gets them after the name; one that does not (an older
// searcher) gets the older form, and an older host's reply still reads. The list never makes a
// reply larger than the largest one, and a damaged list is no reply.
TEST(DiscoveryCodec, RepliesListEveryAddressToSearchersThatAskAndStayInBounds) {
    const auto& keys = testing::test_search_keys();
    auto req = testing::test_request(7);
    EXPECT_FALSE(decode_request(encode_request(req))->lists_addresses);
    req.lists_addresses = true;
    req.heard = {1, 2, 3};
    auto asked = decode_request(encode_request(req));
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->lists_addresses);
    EXPECT_EQ(asked->heard, req.heard);
    // The flag is passed on to the other copies on the machine with the request.
    auto passed = decode_forwarded(encode_forwarded(
        {req, {asio::ip::make_address("::1"), 9}, 368, asio::ip::make_address("10.0.0.1")}));
    ASSERT_TRUE(passed);
    EXPECT_TRUE(passed->request.lists_addresses);

    using asio::ip::make_address;
    using asio::ip::make_address_v4;
    // An outside, a private and an IPv6 address, so entries of both lengths stand next to each
    // other. The vectors are compared whole, so order and ports count too.
    const std::vector<asio::ip::tcp::endpoint> every{{make_address("203.0.113.9"), 31000},
                                                     {make_address("192.168.1.2"), 24713},
                                                     {make_address("2001:db8:1::2"), 24713}};
    SearchReply rep{
        testing::kTestApplication,      7,     Guid::random(), 0, 50, 1, 24713, "Quillo:Ver1.2",
        make_address_v4("203.0.113.9"), 31000, every};
    auto back = decode_reply(encode_reply(rep, keys.public_key), keys);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addresses, every);
    EXPECT_EQ(back->name, "Quillo:Ver1.2");

    // The longest name leaves no room: the reply keeps its bound and drops the list.
    rep.name = std::string(kMaxNameBytes, 'x');
    auto longest = encode_reply(rep, keys.public_key);
    EXPECT_LE(longest.size(), kMaxReplyBytes);
    // Dropping the list must leave a reply that still decodes; the assert comes first because the
    // next line dereferences the result.
    ASSERT_TRUE(decode_reply(longest, keys));
    EXPECT_TRUE(decode_reply(longest, keys)->addresses.empty());
    // A long list is cut at kMaxReplyAddresses.
    rep.name = "q";
    // IPv6 entries are the longer kind and the name is one byte, so the cut comes from the count
    // and not from the size. The copies are all alike and are not merged.
    rep.addresses.assign(20, every[2]);
    back = decode_reply(encode_reply(rep, keys.public_key), keys);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addresses.size(), kMaxReplyAddresses);

    // Lists a decoder must refuse, sealed to the searcher as a host would: a count beyond the
    // list, an unknown family, port 0, too many, bytes after the list.
    auto sealed_with_tail = [&](std::vector<uint8_t> tail) {
        SearchReply plain{
            testing::kTestApplication, 7, Guid::random(), 0, 50, 1, 24713, "q", {}, 0, {}};
        auto wire = encode_reply(plain, keys.public_key);
        // A sealed box is crypto_box_SEALBYTES longer than what it holds, so the plain body is the
        // datagram less the header and that overhead.
        std::vector<uint8_t> body(wire.size() - 6 - crypto_box_SEALBYTES);
        EXPECT_EQ(crypto_box_seal_open(body.data(), wire.data() + 6, wire.size() - 6,
                                       keys.public_key.data(), keys.secret_key.data()),
                  0);
        body.insert(body.end(), tail.begin(), tail.end());
        std::vector<uint8_t> out(wire.begin(), wire.begin() + 6);
        out.resize(6 + crypto_box_SEALBYTES + body.size());
        crypto_box_seal(out.data() + 6, body.data(), body.size(), keys.public_key.data());
        return decode_reply(out, keys);
    };
    EXPECT_TRUE(sealed_with_tail({1, 4, 10, 0, 0, 1, 0x89, 0x60}));
    // A count of zero is a valid list, just as leaving the list out is.
    EXPECT_TRUE(sealed_with_tail({0}));
    for (const auto& bad : std::vector<std::vector<uint8_t>>{{2, 4, 10, 0, 0, 1, 0x89, 0x60},
                                                             {1, 5, 10, 0, 0, 1, 0x89, 0x60},
                                                             {1, 4, 10, 0, 0, 1, 0, 0},
                                                             {9},
                                                             {1, 4, 10, 0, 0, 1, 0x89, 0x60, 0}})
        EXPECT_FALSE(sealed_with_tail(bad)) << bad.size() << " bytes after the name";
}

// A single colon sets off a port, while several colons without brackets make the whole text an
// IPv6 address, which needs brackets to carry a port. Spaces are trimmed at the ends and refused
// inside, and a port runs from 1 to 65535.
TEST(DiscoveryCodec, ParsesTheNamedHost) {
    struct Case {
        const char* in;
        // nullopt here marks text that must be refused; the port of such a row is not looked at.
        std::optional<std::string> host;
        std::optional<uint16_t> port;
    } cases[] = {
        {"example.org", "example.org", std::nullopt},
        {" 192.168.0.5 ", "192.168.0.5", std::nullopt},
        {"192.168.0.5:2300", "192.168.0.5", 2300},
        {"::1", "::1", std::nullopt},
        {"fe80::1%eth0", "fe80::1%eth0", std::nullopt},
        {"[::1]", "::1", std::nullopt},
        {"[::1]:24713", "::1", 24713},
        {"[2001:db8::2]:31000", "2001:db8::2", 31000},
        {"25.17.0.1:24760", "25.17.0.1", 24760},
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"host:", std::nullopt, std::nullopt},
        {"host:0", std::nullopt, std::nullopt},
        {"host:65536", std::nullopt, std::nullopt},
        {"host:12a", std::nullopt, std::nullopt},
        {":80", std::nullopt, std::nullopt},
        {"[::1", std::nullopt, std::nullopt},
        {"[::1]x", std::nullopt, std::nullopt},
        {"[]:80", std::nullopt, std::nullopt},
        {"a b", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto hp = parse_host_port(c.in);
        ASSERT_EQ(hp.has_value(), c.host.has_value()) << c.in;
        if (!hp) continue;
        EXPECT_EQ(hp->host, *c.host) << c.in;
        EXPECT_EQ(hp->port, c.port) << c.in;
    }
}

TEST(GuidText, ParsesAndPrintsTheWindowsForm) {
    auto g = Guid::parse("{740AEEE2-6A2B-40BC-9DCB-B637D20ABFD9}");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->bytes[0], 0xE2);  // Data1 is stored little-endian
    // The first three groups take 4 + 2 + 2 bytes, so the fourth, 9DCB, starts at byte 8. From
    // there on the bytes stand in the order they are written, which is why 9D comes first.
    EXPECT_EQ(g->bytes[8], 0x9D);
    EXPECT_EQ(g->str(), "{740AEEE2-6A2B-40BC-9DCB-B637D20ABFD9}");
    // Empty text, missing braces, a letter that is no hex digit, and a dash one place too late.
    // The last has the right length and the right characters, so only a check of the dash
    // positions catches it.
    for (const char* bad :
         {"", "740AEEE2-6A2B-40BC-9DCB-B637D20ABFD9", "{740AEEE2-6A2B-40BC-9DCB-B637D20ABFDZ}",
          "{740AEEE26-A2B-40BC-9DCB-B637D20ABFD9}"})
        EXPECT_FALSE(Guid::parse(bad)) << bad;
    EXPECT_NE(Guid::random(), Guid::random());
}

}  // namespace
}  // namespace net
