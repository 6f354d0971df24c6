/*
 * Checks which configurations validateConfig accepts and the exact message for those it refuses.
 * Nearly all cases start from valid(), change a few members and validate without calling fill(),
 * so values that fill() would repair, such as a negative thread count, are refused here.
 * Validation stops at the first problem, so a case must leave everything checked earlier in order.
 * The last test passes in a check of its own through ConfigChecks.
 */
#include "server/frame/config_validate.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace kelb::server;

namespace {

// The defaults lack only an address, so this is the smallest configuration that passes. Each call
// returns a new one that the caller may change freely.
Config valid() {
  Config c = DefaultConfig();
  c.address = "10.0.0.5";
  return c;
}

// Sets only name, protocol and port; everything else keeps the InputConfig defaults. The port is a
// wide integer so that numbers outside the port range can reach the validator.
InputConfig input(std::string name, std::string protocol, int64_t port) {
  InputConfig in;
  in.name = std::move(name);
  in.protocol = std::move(protocol);
  in.port = port;
  return in;
}

TEST(ValidateConfigTest, DefaultsWithAddressPass) {
  EXPECT_TRUE(validateConfig(valid()));
  Config c = DefaultConfig();
  auto st = validateConfig(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server address cannot be empty");
  Config fresh = FreshConfig();
  fresh.address = "tak.example.org";
  // A fresh installation, with several ports at 0, needs nothing but an address and fill() to
  // pass.
  fresh.fill();
  EXPECT_TRUE(validateConfig(fresh));
}

TEST(ValidateConfigTest, Messages) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    const char* want;  // nullptr: passes
  };
  // Port clashes are counted per transport. udp may equal tcp, and a quic input counts as UDP: on
  // 8089 it sits beside tls, but on 8087 it clashes with udp. tcp and tcpAlt are the one pair of
  // TCP ports here that may share a number.
  const Case cases[] = {
      {"tcpAlt equal to tcp", [](Config& c) { c.ports.tcpAlt = c.ports.tcp; }, nullptr},
      {"udp equal to tcp", [](Config& c) { c.ports.udp = c.ports.tcp; }, nullptr},
      {"tls and https on one port", [](Config& c) { c.ports.tls = c.ports.https = 8443; },
       "https and tls both use tcp/8443"},
      {"http too high", [](Config& c) { c.ports.http = 70000; }, "http port 70000 is out of range"},
      {"http negative", [](Config& c) { c.ports.http = -1; }, "http port -1 is out of range"},
      {"udp out of range", [](Config& c) { c.ports.udp = 65536; }, "udp port 65536 is out of range"},
      {"retention schedule", [](Config& c) { c.retention.schedule = "61 * * * *"; },
       "retention schedule: \"61\" is out of range 0-59"},
      {"retention schedule word", [](Config& c) { c.retention.schedule = "0 x * * *"; },
       "retention schedule: bad value \"x\""},
      {"retention schedule off", [](Config& c) { c.retention.schedule = " - "; }, nullptr},
      {"schedule with names and seconds",
       [](Config& c) { c.retention.schedule = "0 30 2 * jan-mar MON,fri"; }, nullptr},
      {"mission archive schedule", [](Config& c) { c.retention.missionArchive.schedule = "* * *"; },
       "mission archive schedule: a schedule has 5 fields (minute hour day month weekday) or 6 with seconds "
       "first"},
      {"federation file port",
       [](Config& c) {
         c.federation.enabled = true;
         // 8443 is already the default https port, and enabling federation makes its file transfer
         // port count as a claim too.
         c.federation.httpsPort = 8443;
       },
       "federation file transfer port and https both use tcp/8443"},
      {"token port default claimed",
       [](Config& c) {
         c.federation.enabled = c.federation.tokenAuth.enabled = true;
         // The case never sets the token port, so its default of 9002 is what the input runs into.
         c.inputs = {input("fed", "tcp", 9002)};
       },
       "input fed and federation token port both use tcp/9002"},
      {"token port free when federation off",
       [](Config& c) {
         // Token authentication alone claims nothing: with federation itself off, 9002 is free for
         // the input.
         c.federation.tokenAuth.enabled = true;
         c.inputs = {input("fed", "tcp", 9002)};
       },
       nullptr},
      {"unknown cipher",
       [](Config& c) {
         // The first name is known, so the error must come from the second. The message quotes it
         // with its spaces, exactly as entered.
         c.web.tlsCiphers = {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", " NOPE "};
       },
       "unknown TLS cipher suite  NOPE "},
      {"known cipher names",
       [](Config& c) {
         // Spaces around a name do not matter, and both the standard TLS names and the OpenSSL
         // spelling are accepted.
         c.web.tlsCiphers = {" TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES128-GCM-SHA256"};
         // The version may carry a "tlsv" prefix; a plain "1.3" is not the only form.
         c.web.tlsMinVersion = "tlsv1.3";
       },
       nullptr},
      {"tls version", [](Config& c) { c.web.tlsMinVersion = "1.1"; }, "tlsMinVersion must be 1.2 or 1.3"},
      {"network threads negative", [](Config& c) { c.networkThreads = -1; },
       "networkThreads must be between 0 (one per CPU) and 256"},
      {"network threads too many", [](Config& c) { c.networkThreads = 257; },
       "networkThreads must be between 0 (one per CPU) and 256"},
      {"network threads at the top", [](Config& c) { c.networkThreads = 256; }, nullptr},
      {"input on the tls port", [](Config& c) { c.inputs = {input("extra", "tcp", 8089)}; },
       "input extra and tls both use tcp/8089"},
      {"multicast input on the tls port", [](Config& c) { c.inputs = {input("extra", "mcast", 8089)}; },
       nullptr},
      {"quic input on the tls port", [](Config& c) { c.inputs = {input("q", "QUIC", 8089)}; }, nullptr},
      {"quic input on the udp port", [](Config& c) { c.inputs = {input("q", "quic", 8087)}; },
       "input q and udp both use udp/8087"},
      {"quic and udp inputs on one port",
       [](Config& c) {
         // Two inputs can collide with each other as well as with the fixed ports. QUIC runs over
         // UDP, so both claim udp/9100, and the message names the later entry first.
         c.inputs = {input("u", "udp", 9100), input("q", "quic", 9100)};
       },
       "input q and input u both use udp/9100"},
      {"oauth input",
       [](Config& c) {
         c.inputs = {input("o", "tcp", 9000)};
         // Capital letters in the auth name are accepted.
         c.inputs[0].auth = "OAuth";
       },
       nullptr},
      {"input without name", [](Config& c) { c.inputs = {input(" ", "tcp", 9000)}; },
       "an input needs a name"},
      {"input protocol", [](Config& c) { c.inputs = {input("x", "sctp", 9000)}; },
       "input x: protocol \"sctp\" is not supported; use tcp, stcp, tls, quic, udp or mcast"},
      {"input port", [](Config& c) { c.inputs = {input("x", "", 0)}; }, "input x: port 0 is out of range"},
      {"input auth",
       [](Config& c) {
         c.inputs = {input("x", "tcp", 9000)};
         c.inputs[0].auth = "kerberos";
       },
       "input x: auth \"kerberos\" is not supported; use anonymous, file, ldap or x509"},
      {"input area",
       [](Config& c) {
         c.inputs = {input("x", "tcp", 9000)};
         // The order is south, west, north, east, so this puts the south edge at 30 above the
         // north edge at 10. Each number is a possible coordinate; only their order is wrong.
         c.inputs[0].area = "30,0,10,10";
       },
       "input x: area corners are out of range or in the wrong order"},
      {"input area three numbers",
       [](Config& c) {
         c.inputs = {input("x", "tcp", 9000)};
         c.inputs[0].area = "1,2,3";
       },
       "input x: area must be south latitude, west longitude, north latitude, east longitude"},
      {"input area not a number",
       [](Config& c) {
         c.inputs = {input("x", "tcp", 9000)};
         c.inputs[0].area = "1,2,north,4";
       },
       "input x: area must contain four numbers"},
      {"two inputs of one name",
       [](Config& c) {
         // Names must be unique even when protocol and port differ, as they do here.
         c.inputs = {input("a", "tcp", 9000), input("a", "udp", 9001)};
       },
       "two inputs are named a"},
      {"challenge port on http",
       [](Config& c) {
         c.letsEncrypt.enabled = true;
         // Sharing the port with http is the one overlap allowed for the challenge port; the next
         // case shows that sharing with https is refused.
         c.letsEncrypt.challengePort = c.ports.http;
       },
       nullptr},
      {"challenge port elsewhere",
       [](Config& c) {
         c.letsEncrypt.enabled = true;
         c.letsEncrypt.challengePort = 8443;
       },
       "letsEncrypt.challengePort and https both use tcp/8443"},
      {"voice port", [](Config& c) { c.voice.port = 8090; }, "voice.port and websocket both use tcp/8090"},
      {"voice port too high", [](Config& c) { c.voice.port = 70000; },
       "voice.port port 70000 is out of range"},
      {"voice port on the udp port",
       [](Config& c) {
         c.ports.udp = 8999;
         // Voice claims its number on both transports: the earlier case clashes on TCP with
         // websocket, this one on UDP. Moving udp to 8999 leaves the TCP side free, so the UDP
         // clash is the one reported.
         c.voice.port = 8999;
       },
       "voice.port and udp both use udp/8999"},
      {"voice port on the video rtp port", [](Config& c) { c.voice.port = c.videoServer.rtpPort; },
       "videoServer.rtpPort and voice.port both use udp/8000"},
      {"voice off frees its port",
       [](Config& c) {
         // Switched off, voice makes no claim, so its port may equal the udp port.
         c.voice.enabled = false;
         c.voice.port = c.ports.udp;
       },
       nullptr},
      {"odd rtp port", [](Config& c) { c.videoServer.rtpPort = 8001; }, "the video RTP port must be even"},
      {"rtcp port taken by an input", [](Config& c) { c.inputs = {input("u", "udp", 8001)}; },
       "videoServer.rtcpPort and input u both use udp/8001"},
      {"video disabled frees its ports",
       [](Config& c) {
         c.videoServer.enabled = false;
         // Either value would be refused with video on: 8089 belongs to tls, and an RTP port must
         // be even. With video off neither is looked at.
         c.videoServer.rtspPort = 8089;
         c.videoServer.rtpPort = 8001;
       },
       nullptr},
      {"blank name", [](Config& c) { c.name = " \t"; }, "server name cannot be empty"},
      {"replay in capitals", [](Config& c) { c.replay = "ALL"; }, "replay must be all, sa or none"},
      {"replay sa", [](Config& c) { c.replay = "sa"; }, nullptr},
      {"ADS-B center",
       [](Config& c) {
         c.feeds.adsb.enabled = true;
         // Latitude ends at 90, so 91 is just outside.
         c.feeds.adsb.lat = 91;
       },
       "ADS-B center must be a valid latitude and longitude"},
      {"ADS-B radius too small",
       [](Config& c) {
         c.feeds.adsb.enabled = true;
         // The radius is a fraction, not a whole number, so 0.5 is below the minimum of 1 without
         // being 0. At the other end 250 passes and 250.1 does not.
         c.feeds.adsb.radiusNm = 0.5;
       },
       "ADS-B radius must be between 1 and 250 nautical miles"},
      {"ADS-B radius too large",
       [](Config& c) {
         c.feeds.adsb.enabled = true;
         c.feeds.adsb.radiusNm = 250.1;
       },
       "ADS-B radius must be between 1 and 250 nautical miles"},
      {"ADS-B radius bounds",
       [](Config& c) {
         c.feeds.adsb.enabled = true;
         c.feeds.adsb.radiusNm = 250;
       },
       nullptr},
      {"ADS-B URL",
       [](Config& c) {
         c.feeds.adsb.enabled = true;
         // The scheme is compared with its letter case, so capitals are refused although it is
         // otherwise https.
         c.feeds.adsb.url = "HTTPS://x";
       },
       "ADS-B URL must start with http:// or https://"},
      {"LDAP URL",
       [](Config& c) {
         c.ldap.enabled = true;
         c.ldap.url = "http://dir";
       },
       "the LDAP server URL must start with ldap:// or ldaps://"},
      {"LDAP DN",
       [](Config& c) {
         c.ldap.enabled = true;
         // With the URL in order, the check goes on to ask how users are found; neither a base DN
         // nor a template is set.
         c.ldap.url = "ldaps://dir";
       },
       "LDAP needs a base DN or a user DN template"},
      {"LDAP user filter that does not parse",
       [](Config& c) {
         c.ldap.enabled = true;
         c.ldap.url = "ldaps://dir";
         c.ldap.baseDn = "dc=example";
         // Two brackets open and only one closes, so the filter cannot be parsed.
         c.ldap.userFilter = "(&(uid={user})";
       },
       "ldap.userFilter is not a valid search filter: ldap: invalid search filter"},
      {"LDAP group filter that does not parse",
       [](Config& c) {
         c.ldap.enabled = true;
         c.ldap.url = "ldaps://dir";
         c.ldap.baseDn = "dc=example";
         // The brackets are equal in number but in the wrong order, so counting them would not be
         // enough to find this.
         c.ldap.groupFilter = "member={dn})(";
       },
       "ldap.groupFilter is not a valid search filter: ldap: invalid search filter"},
      {"LDAP filters with their placeholders",
       [](Config& c) {
         c.ldap.enabled = true;
         c.ldap.url = "ldaps://dir";
         c.ldap.baseDn = "dc=example";
         // The filters are checked with {user} and {dn} still in them, so placeholders must not
         // upset the parser.
         c.ldap.userFilter = "(&(objectClass=person)(uid={user}))";
         c.ldap.groupFilter = "(|(member={dn})(memberUid={user}))";
       },
       nullptr},
      {"two links of one name",
       [](Config& c) {
         c.peers.resize(2);
         c.peers[0].name = c.peers[1].name = "hq";
         c.peers[0].url = "tak://a:8089";
         // The URLs differ on purpose: the name alone makes two links clash.
         c.peers[1].url = "tak://b:8089";
       },
       "two links are named hq"},
      {"links of different names",
       [](Config& c) {
         c.peers.resize(2);
         c.peers[0].name = "hq";
         // Neither link has a URL set here, and the configuration still passes.
         c.peers[1].name = "HQ2";
       },
       nullptr},
      {"Meshtastic broker range",
       [](Config& c) {
         c.meshtastic.enabled = true;
         c.meshtastic.brokerPort = 70000;
       },
       "the Meshtastic broker port is out of range"},
      {"Meshtastic broker on the TCP port",
       [](Config& c) {
         c.meshtastic.enabled = true;
         // 8087 is the default tcp port, so the built-in broker cannot have it as well.
         c.meshtastic.brokerPort = 8087;
       },
       "the Meshtastic broker and tcp both use tcp/8087"},
      {"Meshtastic needs a broker",
       [](Config& c) {
         c.meshtastic.enabled = true;
         // Port 0 means no built-in broker, and no upstream is set either, so the bridge has
         // nothing to connect to.
         c.meshtastic.brokerPort = 0;
       },
       "the Meshtastic bridge needs the built-in broker or an upstream broker"},
      {"Meshtastic upstream",
       [](Config& c) {
         c.meshtastic.enabled = true;
         c.meshtastic.upstream = "tcp://broker";
       },
       "the upstream broker URL must start with mqtt:// or mqtts://"},
      {"Meshtastic channel name",
       [](Config& c) {
         c.meshtastic.enabled = true;
         c.meshtastic.channels = {{" ", "AQ=="}};
       },
       "every Meshtastic channel needs a name"},
      {"Meshtastic channel key too long",
       [](Config& c) {
         c.meshtastic.enabled = true;
         // 44 base64 characters without padding carry 44 / 4 * 3 = 33 bytes, one more than
         // allowed. The message shows the channel name trimmed.
         c.meshtastic.channels = {{" Ops ", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh"}};
       },
       "channel Ops: meshtastic: channel key longer than 32 bytes"},
      {"Meshtastic unencrypted and short keys",
       [](Config& c) {
         c.meshtastic.enabled = true;
         // The word "none", a key of unusual length and a blank key are all accepted; only keys
         // that are too long or not base64 are refused.
         c.meshtastic.channels = {{"Open", "none"}, {"Short", "AQIDBAU="}, {"Default", ""}};
       },
       nullptr},
      {"Meshtastic downlink channel trimmed",
       [](Config& c) {
         c.meshtastic.enabled = true;
         c.meshtastic.channels = {{" Ops ", "AQ=="}};
         // Both names are trimmed before they are compared, so " Ops " and "Ops " are the same
         // channel.
         c.meshtastic.downlinkChannel = "Ops ";
       },
       nullptr},
      {"Meshtastic 16-byte key",
       [](Config& c) {
         c.meshtastic.enabled = true;
         c.meshtastic.channels = {{"Ops", "1PG7OiApB1nwvP+rz05pAQ=="}};
         c.meshtastic.downlinkChannel = "Ops";
       },
       nullptr},
      {"Meshtastic downlink channel",
       [](Config& c) {
         c.meshtastic.enabled = true;
         // The default channel is "LongFast"; the lookup respects letter case, so this does not
         // find it.
         c.meshtastic.downlinkChannel = "longfast";
       },
       "the Meshtastic downlink channel is not in the channel list"},
      {"AIS user", [](Config& c) { c.feeds.ais.enabled = true; }, "the AIS feed needs an AISHub user name"},
      {"AIS area",
       [](Config& c) {
         c.feeds.ais.enabled = true;
         c.feeds.ais.username = "me";
         // Equal edges leave an area without height, and the comparison is strict. The user name
         // is filled in because its check comes first.
         c.feeds.ais.south = c.feeds.ais.north = 10;
       },
       "the AIS area must be south < north and west < east"},
      {"first failure wins",
       [](Config& c) {
         // Both values are wrong, but ports are checked before the name and only the first failure
         // is returned. Reordering the checks would change this message.
         c.ports.http = 70000;
         c.name = "";
       },
       "http port 70000 is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = valid();
    c.set(cfg);
    auto st = validateConfig(cfg);
    if (c.want == nullptr) {
      // The message is only read when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Ends the whole test if a bad configuration passes, because the next line needs an error to
      // read; the remaining cases are then not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(ValidateConfigTest, MeshtasticKeyNotBase64NamesTheTrimmedChannel) {
  Config c = valid();
  c.meshtastic.enabled = true;
  c.meshtastic.channels = {{"LongFast", "AQ=="}, {"  Ops\t", "not base64!"}};
  auto st = validateConfig(c);
  ASSERT_FALSE(st);
  // Only the start is compared, since the rest is the decoder's own wording. The first channel is
  // fine, so the message must pick out the second, without its spaces and tab.
  EXPECT_TRUE(st.error().message().starts_with("channel Ops: meshtastic: channel key is not base64: "))
      << st.error().message();
}

TEST(ValidateConfigTest, OwnersChecksReplaceBuiltIns) {
  ConfigChecks checks;
  checks.input = [](const InputConfig& in) -> kelb::Status {
    return kelb::Failf("input {}: refused", in.name);
  };
  Config c = valid();
  // This input has a name, a supported protocol and a free port, so the refusal can only come from
  // the check passed in.
  c.inputs = {input("a", "tcp", 9000)};
  auto st = validateConfig(c, checks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "input a: refused");
}

}  // namespace
