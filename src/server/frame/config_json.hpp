// The JSON form of the configuration records: member names, file order and
// which members are left out when empty. Include where a configuration or
// one of its sections is read from or written as JSON.
#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "json/codec.hpp"
#include "json/strict.hpp"
#include "json/time.hpp"
#include "server/frame/config.hpp"

namespace kelb::server {

// RFC 3339 text of a configuration time; the epoch stands for the zero time
// (0001-01-01T00:00:00Z), which is written like any other time.
struct TimeCodec {
  // Encode and Decode have to mirror each other at the epoch as well: ConfigTime{} goes out as
  // 0001-01-01T00:00:00Z and must come back as ConfigTime{}, otherwise Empty would no longer
  // recognise a time that was saved unset.
  static Status Encode(std::string& out, const ConfigTime& t);
  static Status Decode(json::Reader& r, ConfigTime& t);
  // An exact comparison with the default value, so 1970-01-01T00:00:01Z already counts as a real
  // time. The answer matters for a member marked omitempty; a member without that mark is written
  // even when this returns true.
  static bool Empty(const ConfigTime& t) { return t == ConfigTime{}; }
};

// A member of config.json whose value is of the wrong kind, named by its
// path in the file: "config.json: limits.maxClients must be a whole number,
// not a string". text is the whole file the decode read; file names it (a
// settings document sent to the server has no file: empty).
std::string ConfigTypeMessage(std::string_view text, const json::TypeMismatch& m,
                              std::string_view file = "config.json");

}  // namespace kelb::server

namespace kelb::json {

// A configuration list: null while never set, [] once set empty.
template <class E>
struct Codec<server::List<E>> {
  // Keeps the three states of a list apart in the text: a list never set gives null, one set
  // without elements gives [], and one holding "a" gives ["a"].
  static Status Encode(std::string& out, const server::List<E>& v) {
    // Has to be asked before the elements are looked at, because the plain vector below has no
    // elements in both the null and the [] case and could not tell them apart.
    if (v.IsNull()) {
      out.append("null");
      return Ok();
    }
    // The cast picks the codec for a plain vector. Passing v itself would select this same
    // specialisation again and recurse without end.
    return EncodeValue(out, static_cast<const std::vector<E>&>(v));
  }
  // The inverse of Encode: null makes the list null again, and an array, even an empty one, makes
  // it a set list. A value of any other kind is left to the vector codec to judge, and its error
  // is returned as it is.
  static Status Decode(Reader& r, server::List<E>& v) {
    // Peek only looks at the kind of the next value and leaves it in the reader, so whichever
    // branch follows still has the whole value to read.
    if (r.Peek() == Kind::kNull) {
      // v may already hold a list, for instance a default from before the decode, so the null
      // state must be set explicitly; consuming the null from the reader alone would leave v as it
      // was.
      v.SetNull();
      return r.ReadNull();
    }
    // Binding to the vector type steers DecodeValue to the vector codec; with v as the argument it
    // would come back to this function.
    std::vector<E>& base = v;
    // On failure the set mark is not touched, but the vector may already have been changed. A
    // caller should discard v rather than go on using it.
    if (auto st = DecodeValue(r, base); !st) return st;
    // Needed above all for []: decoding it leaves the vector empty, and without the mark a list
    // that was null before would be written back as null.
    v.MarkSet();
    return Ok();
  }
  // Looks at the elements only, so null and [] both count as empty. On a member marked omitempty
  // both are therefore left out and the saved text no longer shows which it was; a list where that
  // difference matters must go without the mark.
  static bool Empty(const server::List<E>& v) { return v.empty(); }
};

// One table of name and member pointer pairs describes the section. The string is the format of
// existing files and the pointer is only the C++ side, so a C++ member can be renamed freely,
// while changing a string makes a stored value go by a name that is no longer known here.
template <>
struct Describe<server::Ports> {
  using T = server::Ports;
  // Builds only names and member pointers and touches no configuration object, which is why it can
  // be static and constexpr. The Describe specialisations that follow work the same way.
  static constexpr auto fields() {
    using namespace server;
    // No port is marked omitempty, so a port of 0 stays visible in the file instead of vanishing.
    // A new port needs an entry here as well as a member in server::Ports; without the entry it is
    // neither saved nor loaded, and nothing fails to compile.
    return std::tuple{json::field("tcp", &T::tcp),
                      json::field("tcpAlt", &T::tcpAlt),
                      json::field("tls", &T::tls),
                      json::field("udp", &T::udp),
                      json::field("http", &T::http),
                      json::field("https", &T::https),
                      json::field("enroll", &T::enroll),
                      json::field("websocket", &T::websocket),
                      json::field("federation", &T::federation),
                      json::field("federationV2", &T::federationV2),
                      json::field("api", &T::api)};
  }
};

// groups is written even when empty, while filterGroups disappears when it has no content. Code
// that reads the JSON must therefore accept a mesh section without filterGroups and treat that as
// no filter groups.
template <>
struct Describe<server::MeshConfig> {
  using T = server::MeshConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("send", &T::send),
                      json::field("groups", &T::groups),
                      json::field("interface", &T::interface),
                      json::field("ttl", &T::ttl),
                      json::field("protobuf", &T::protobuf),
                      json::field("filterGroups", &T::filterGroups, json::omitempty)};
  }
};

// Every member is marked omitempty, so a section with nothing set is encoded as {}.
template <>
struct Describe<server::ExternalCAConfig> {
  using T = server::ExternalCAConfig;
  static constexpr auto fields() {
    using namespace server;
    // The JSON name "template" maps to templateName because template is a C++ keyword and cannot
    // name a member. The string must stay "template" for existing files to keep their meaning.
    return std::tuple{json::field("mode", &T::mode, json::omitempty),
                      json::field("url", &T::url, json::omitempty),
                      json::field("template", &T::templateName, json::omitempty),
                      json::field("username", &T::username, json::omitempty),
                      json::field("password", &T::password, json::omitempty),
                      json::field("command", &T::command, json::omitempty),
                      json::field("args", &T::args, json::omitempty),
                      json::field("chainPem", &T::chainPem, json::omitempty),
                      json::field("insecure", &T::insecure, json::omitempty)};
  }
};

// Nothing here is written unless it has a value. A section with only strict switched on becomes
// {"strict":true}, and one without any setting becomes {}.
template <>
struct Describe<server::RevocationConfig> {
  using T = server::RevocationConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("crlFiles", &T::crlFiles, json::omitempty),
                      json::field("ocsp", &T::ocsp, json::omitempty),
                      json::field("ocspResponder", &T::ocspResponder, json::omitempty),
                      json::field("strict", &T::strict, json::omitempty)};
  }
};

// Mixes plain values with two nested sections, external and revocation. Neither of those is marked
// omitempty, so with nothing set in them they still appear, as "external":{} and "revocation":{}.
template <>
struct Describe<server::CertConfig> {
  using T = server::CertConfig;
  static constexpr auto fields() {
    using namespace server;
    // password is written even when it is empty, as "password":"", unlike the password of the
    // external CA section, which is then left out. The two certificate file members also appear
    // only when filled.
    return std::tuple{json::field("organization", &T::organization),
                      json::field("unit", &T::unit),
                      json::field("password", &T::password),
                      json::field("keyBits", &T::keyBits),
                      json::field("clientDays", &T::clientDays),
                      json::field("serverDays", &T::serverDays),
                      json::field("external", &T::external),
                      json::field("publicCertFile", &T::publicCertFile, json::omitempty),
                      json::field("publicKeyFile", &T::publicKeyFile, json::omitempty),
                      json::field("revocation", &T::revocation)};
  }
};

// Holds only members that are left out when empty, so an archive policy that was never configured
// takes up no more than {} inside the retention section.
template <>
struct Describe<server::MissionArchiveConfig> {
  using T = server::MissionArchiveConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("schedule", &T::schedule, json::omitempty),
                      json::field("afterNoActivityDays", &T::afterNoActivityDays, json::omitempty),
                      json::field("removeAfterDays", &T::removeAfterDays, json::omitempty),
                      json::field("byNoContentActivity", &T::byNoContentActivity, json::omitempty),
                      json::field("byNoSubscriptionActivity", &T::byNoSubscriptionActivity, json::omitempty)};
  }
};

// The marks differ between members that look alike: historyDays, chatDays, fileDays, missionDays
// and deviceDays are written even at 0, but geochatDays and packageDays are dropped when empty. A
// reader must take the absence of those two as their empty value.
template <>
struct Describe<server::RetentionConfig> {
  using T = server::RetentionConfig;
  static constexpr auto fields() {
    using namespace server;
    // missionArchive is a nested record described above. It carries no omitempty, so a retention
    // section without any archive setting still ends in "missionArchive":{}.
    return std::tuple{json::field("historyDays", &T::historyDays),
                      json::field("chatDays", &T::chatDays),
                      json::field("fileDays", &T::fileDays),
                      json::field("missionDays", &T::missionDays),
                      json::field("geochatDays", &T::geochatDays, json::omitempty),
                      json::field("packageDays", &T::packageDays, json::omitempty),
                      json::field("deviceDays", &T::deviceDays),
                      json::field("maxDevices", &T::maxDevices),
                      json::field("exemptKeywords", &T::exemptKeywords, json::omitempty),
                      json::field("schedule", &T::schedule, json::omitempty),
                      json::field("missionArchive", &T::missionArchive)};
  }
};

// Rates and bursts are written whether or not enabled is set, so limits that were tuned and then
// switched off survive a save and are there again when enabled is turned back on.
template <>
struct Describe<server::RateLimitConfig> {
  using T = server::RateLimitConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("readPerSec", &T::readPerSec),
                      json::field("readBurst", &T::readBurst),
                      json::field("deliveryPerSec", &T::deliveryPerSec),
                      json::field("deliveryBurst", &T::deliveryBurst),
                      json::field("connectPerMinute", &T::connectPerMinute)};
  }
};

// Only enabled is written unconditionally; a section that was never filled in is
// {"enabled":false}.
template <>
struct Describe<server::CloudWatchConfig> {
  using T = server::CloudWatchConfig;
  static constexpr auto fields() {
    using namespace server;
    // "namespace" is the name in the file, and namespaceName stands in for it in C++, where
    // namespace is a keyword. Next to it, "name" is a separate member, so take care not to swap
    // the two pointers: if both have the same type, the compiler accepts either.
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("namespace", &T::namespaceName, json::omitempty),
                      json::field("name", &T::name, json::omitempty),
                      json::field("region", &T::region, json::omitempty),
                      json::field("batchSize", &T::batchSize, json::omitempty),
                      json::field("stepSeconds", &T::stepSeconds, json::omitempty),
                      json::field("endpoint", &T::endpoint, json::omitempty),
                      json::field("accessKeyId", &T::accessKeyId, json::omitempty),
                      json::field("secretAccessKey", &T::secretAccessKey, json::omitempty)};
  }
};

// cloudwatch is nested and always present, while token appears only when it is filled. With
// nothing set the section reads {"enabled":false,"cloudwatch":{"enabled":false}}.
template <>
struct Describe<server::MetricsConfig> {
  using T = server::MetricsConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled), json::field("token", &T::token, json::omitempty),
                      json::field("cloudwatch", &T::cloudwatch)};
  }
};

// The JSON name "auto" maps to autoInstall, since auto is a C++ keyword. hour has no omitempty, so
// an hour of 0 is written out and stays distinct from a member that is absent.
template <>
struct Describe<server::UpdatesConfig> {
  using T = server::UpdatesConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("auto", &T::autoInstall), json::field("hour", &T::hour)};
  }
};

// type is present even when empty, and the other two narrow the rule only if given. A rule with
// just a type is saved as a single-member object, so a missing detail or threshold has to mean the
// same as an empty one.
template <>
struct Describe<server::DropRule> {
  using T = server::DropRule;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("type", &T::type), json::field("detail", &T::detail, json::omitempty),
                      json::field("threshold", &T::threshold, json::omitempty)};
  }
};

// With every member marked omitempty, image filtering that is not configured is encoded as {}. A
// switch that is turned off vanishes from the text rather than being written as false.
template <>
struct Describe<server::ImageFilters> {
  using T = server::ImageFilters;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("thumbnail", &T::thumbnail, json::omitempty),
                      json::field("thumbnailPixels", &T::thumbnailPixels, json::omitempty),
                      json::field("urlAdd", &T::urlAdd, json::omitempty),
                      json::field("overwriteUrl", &T::overwriteUrl, json::omitempty)};
  }
};

// Everything but images is left out when empty, so a filter section without any settings is saved
// as {"images":{}}.
template <>
struct Describe<server::MessageFilters> {
  using T = server::MessageFilters;
  static constexpr auto fields() {
    using namespace server;
    // images must stay without the mark or be given an emptiness test of its own meaning: it is a
    // record, not a list or a text. The scrubber and its scrubberAction are omitted independently
    // of each other, so the file can hold one without the other.
    return std::tuple{json::field("dropTypes", &T::dropTypes, json::omitempty),
                      json::field("stripDetails", &T::stripDetails, json::omitempty),
                      json::field("dropRules", &T::dropRules, json::omitempty),
                      json::field("images", &T::images),
                      json::field("scrubber", &T::scrubber, json::omitempty),
                      json::field("scrubberAction", &T::scrubberAction, json::omitempty),
                      json::field("flowTag", &T::flowTag, json::omitempty),
                      json::field("flowTagText", &T::flowTagText, json::omitempty),
                      json::field("ignoreStaleMessages", &T::ignoreStaleMessages, json::omitempty),
                      json::field("validateXml", &T::validateXml, json::omitempty),
                      json::field("validateClientUid", &T::validateClientUid, json::omitempty)};
  }
};

// The flags have opposite senses: vbmEnabled switches something on, while saDisabled and
// chatDisabled switch something off. All three are written even when false, so
// {"vbmEnabled":false,"saDisabled":false,"chatDisabled":false} is the section with nothing set.
template <>
struct Describe<server::VBMConfig> {
  using T = server::VBMConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("vbmEnabled", &T::vbmEnabled), json::field("saDisabled", &T::saDisabled),
                      json::field("chatDisabled", &T::chatDisabled),
                      json::field("networkClassification", &T::networkClassification, json::omitempty),
                      json::field("copTool", &T::copTool, json::omitempty)};
  }
};

// The switch is the inverted one, disabled, and it is left out when false. A section of {}
// therefore means calls are not disabled; changing it to an enabled flag would reverse the meaning
// of files that do not mention it.
template <>
struct Describe<server::CallsConfig> {
  using T = server::CallsConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("disabled", &T::disabled, json::omitempty),
                      json::field("turnPort", &T::turnPort, json::omitempty),
                      json::field("relayPorts", &T::relayPorts, json::omitempty),
                      json::field("relayAddress", &T::relayAddress, json::omitempty)};
  }
};

// Only enabled is certain to be in the text. secret, dial and members are each left out on their
// own when empty, so a cluster that is enabled but not yet filled in is saved as {"enabled":true}.
template <>
struct Describe<server::ClusterConfig> {
  using T = server::ClusterConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled), json::field("secret", &T::secret, json::omitempty),
                      json::field("dial", &T::dial, json::omitempty),
                      json::field("members", &T::members, json::omitempty)};
  }
};

// from and to are written even when empty, so both ends of a rule can be seen in the file. types
// is left out when empty, which makes a rule without types and one with an empty types list the
// same after a save.
template <>
struct Describe<server::HubRule> {
  using T = server::HubRule;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("from", &T::from), json::field("to", &T::to),
                      json::field("types", &T::types, json::omitempty)};
  }
};

// The two times in this record are declared differently: created names its codec explicitly, while
// expires takes the codec that belongs to its own type.
template <>
struct Describe<server::HubToken> {
  using T = server::HubToken;
  // The using directive is needed here, not just convenient: TimeCodec lives in kelb::server,
  // while this function is in kelb::json, and the unqualified name below would not be found
  // without it.
  static constexpr auto fields() {
    using namespace server;
    // created is written even when unset, as 0001-01-01T00:00:00Z, because it has no omitempty.
    // expires disappears when empty, so a token without that member has no expiry recorded.
    return std::tuple{json::field("id", &T::id), json::field("name", &T::name),
                      json::field<TimeCodec>("created", &T::created),
                      json::field("expires", &T::expires, json::omitempty)};
  }
};

// id and type are written for every node; the rest depends on what the node uses. A node with just
// those two set is saved as an object of two members, and a token list appears only once it has an
// entry.
template <>
struct Describe<server::HubNode> {
  using T = server::HubNode;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("id", &T::id),
                      json::field("type", &T::type),
                      json::field("name", &T::name, json::omitempty),
                      json::field("caFingerprint", &T::caFingerprint, json::omitempty),
                      json::field("federate", &T::federate, json::omitempty),
                      json::field("interconnected", &T::interconnected, json::omitempty),
                      json::field("allowTokenAuth", &T::allowTokenAuth, json::omitempty),
                      json::field("tokenAuthDuration", &T::tokenAuthDuration, json::omitempty),
                      json::field("tokens", &T::tokens, json::omitempty)};
  }
};

// Shares the names from, to and types with HubRule, but is a record of its own: a change to one
// table does not carry over to the other. An edge without any restriction is saved with from and
// to alone.
template <>
struct Describe<server::HubEdge> {
  using T = server::HubEdge;
  static constexpr auto fields() {
    using namespace server;
    // The allowed and disallowed lists come in pairs, for groups and for group sets. Each pointer
    // must match its string, since exchanging an allowed list with a disallowed one of the same
    // type would compile and silently turn the restriction round.
    return std::tuple{json::field("from", &T::from),
                      json::field("to", &T::to),
                      json::field("filter", &T::filter, json::omitempty),
                      json::field("allowedGroups", &T::allowedGroups, json::omitempty),
                      json::field("disallowedGroups", &T::disallowedGroups, json::omitempty),
                      json::field("allowedGroupSets", &T::allowedGroupSets, json::omitempty),
                      json::field("disallowedGroupSets", &T::disallowedGroupSets, json::omitempty),
                      json::field("types", &T::types, json::omitempty)};
  }
};

// Apart from enabled, each member is left out when empty, so an unused hub is saved as
// {"enabled":false}. Rules, nodes, edges and group sets are kept whatever enabled says, so
// switching the hub off does not remove them from the text.
template <>
struct Describe<server::FederationHubConfig> {
  using T = server::FederationHubConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("brokerOnly", &T::brokerOnly, json::omitempty),
                      json::field("denyUnlisted", &T::denyUnlisted, json::omitempty),
                      json::field("rules", &T::rules, json::omitempty),
                      json::field("nodes", &T::nodes, json::omitempty),
                      json::field("edges", &T::edges, json::omitempty),
                      json::field("groupSets", &T::groupSets, json::omitempty)};
  }
};

template <>
struct Describe<server::LimitsConfig> {
  using T = server::LimitsConfig;
  static constexpr auto fields() {
    using namespace server;
    // No limit carries omitempty, so the file shows each of them, including those at 0. Units are
    // part of the name (maxMessageBytes, maxUploadMB, idleTimeoutSec); the table converts nothing,
    // so the number in the file is the number in the member.
    return std::tuple{json::field("maxClients", &T::maxClients),
                      json::field("maxPerIP", &T::maxPerIP),
                      json::field("maxMessageBytes", &T::maxMessageBytes),
                      json::field("maxUploadMB", &T::maxUploadMB),
                      json::field("queueLength", &T::queueLength),
                      json::field("idleTimeoutSec", &T::idleTimeoutSec),
                      json::field("replayLimit", &T::replayLimit),
                      json::field("cacheLimit", &T::cacheLimit),
                      json::field("emergencyLimit", &T::emergencyLimit),
                      json::field("contactLimit", &T::contactLimit),
                      json::field("trackLimit", &T::trackLimit),
                      json::field("repeatedLimit", &T::repeatedLimit),
                      json::field("diskReserveMB", &T::diskReserveMB),
                      json::field("storageQuotaMB", &T::storageQuotaMB)};
  }
};

// Both members are written in any state, so intervalSec is kept in the file while the repeater is
// off.
template <>
struct Describe<server::RepeaterConfig> {
  using T = server::RepeaterConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled), json::field("intervalSec", &T::intervalSec)};
  }
};

// id and name are written for every federate. The others appear only when they have content, which
// keeps an entry with plain settings short.
template <>
struct Describe<server::FederateConfig> {
  using T = server::FederateConfig;
  static constexpr auto fields() {
    using namespace server;
    // disabled, noAlerts and noArchive are inverted flags that are left out when false. An entry
    // such as {"id":"a","name":"b"} is thus a federate that is not disabled and has neither alerts
    // nor archiving turned off.
    return std::tuple{
        json::field("id", &T::id),
        json::field("name", &T::name),
        json::field("notes", &T::notes, json::omitempty),
        json::field("disabled", &T::disabled, json::omitempty),
        json::field("inboundGroups", &T::inboundGroups, json::omitempty),
        json::field("outboundGroups", &T::outboundGroups, json::omitempty),
        json::field("groupMap", &T::groupMap, json::omitempty),
        json::field("automaticGroupMapping", &T::automaticGroupMapping, json::omitempty),
        json::field("fallbackWhenNoGroupMappings", &T::fallbackWhenNoGroupMappings, json::omitempty),
        json::field("maxHops", &T::maxHops, json::omitempty),
        json::field("useGroupHopLimiting", &T::useGroupHopLimiting, json::omitempty),
        json::field("groupHopLimits", &T::groupHopLimits, json::omitempty),
        json::field("noAlerts", &T::noAlerts, json::omitempty),
        json::field("noArchive", &T::noArchive, json::omitempty),
        json::field("missions", &T::missions, json::omitempty),
        json::field("missionsDefault", &T::missionsDefault, json::omitempty),
        json::field("tokenFederate", &T::tokenFederate, json::omitempty),
        json::field("tokenExpiration", &T::tokenExpiration, json::omitempty),
        json::field("filePort", &T::filePort, json::omitempty)};
  }
};

// fingerprint is the one member written without a condition, so an entry with only that set is an
// object with a single member. maxHops and tokenAuthDays are dropped at their empty value, and a
// reader cannot tell such a value from one never given.
template <>
struct Describe<server::FederateCAConfig> {
  using T = server::FederateCAConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("fingerprint", &T::fingerprint),
                      json::field("name", &T::name, json::omitempty),
                      json::field("inboundGroups", &T::inboundGroups, json::omitempty),
                      json::field("outboundGroups", &T::outboundGroups, json::omitempty),
                      json::field("maxHops", &T::maxHops, json::omitempty),
                      json::field("allowTokenAuth", &T::allowTokenAuth, json::omitempty),
                      json::field("tokenAuthDays", &T::tokenAuthDays, json::omitempty)};
  }
};

// port is left out when empty, so {"enabled":true} without a port is a form that a save can
// produce and that code using this section must be able to handle.
template <>
struct Describe<server::FederationTokenAuth> {
  using T = server::FederationTokenAuth;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{
        json::field("enabled", &T::enabled), json::field("port", &T::port, json::omitempty),
        json::field("allowWithoutTlsCertificate", &T::allowWithoutTlsCertificate, json::omitempty)};
  }
};

// The extension list is kept apart from the switch: turning enabled off leaves the extensions in
// the text, and an empty list is omitted, which gives {"enabled":true} for a filter that is on but
// names no extension.
template <>
struct Describe<server::FederationFileFilter> {
  using T = server::FederationFileFilter;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("extensions", &T::extensions, json::omitempty)};
  }
};

// recencySeconds and unlimited are independent members, so the file can hold both at once, and the
// table sets no precedence between them. With nothing configured the section is {"enabled":false}.
template <>
struct Describe<server::DisruptionTolerance> {
  using T = server::DisruptionTolerance;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("recencySeconds", &T::recencySeconds, json::omitempty),
                      json::field("unlimited", &T::unlimited, json::omitempty),
                      json::field("missions", &T::missions, json::omitempty)};
  }
};

// Combines the switches for all federation with per-partner lists and three nested sections.
// federates and federateCAs disappear when empty, whereas groups and trustedCAs are written even
// then.
template <>
struct Describe<server::FederationConfig> {
  using T = server::FederationConfig;
  static constexpr auto fields() {
    using namespace server;
    // tokenAuth, fileFilter and disruptionTolerance are records without omitempty, so each shows
    // up at least as {"enabled":false}. maxHops exists here and again in the federate and CA
    // entries; those are separate values that go by the same name.
    return std::tuple{
        json::field("enabled", &T::enabled),
        json::field("groups", &T::groups),
        json::field("trustedCAs", &T::trustedCAs),
        json::field("maxHops", &T::maxHops),
        json::field("disableMissionFederation", &T::disableMissionFederation),
        json::field("allowFederatedDelete", &T::allowFederatedDelete),
        json::field("federates", &T::federates, json::omitempty),
        json::field("federateCAs", &T::federateCAs, json::omitempty),
        json::field("tokenAuth", &T::tokenAuth),
        json::field("fileFilter", &T::fileFilter),
        json::field("disruptionTolerance", &T::disruptionTolerance),
        json::field("caDownload", &T::caDownload, json::omitempty),
        json::field("httpsPort", &T::httpsPort, json::omitempty),
        json::field("disableDataFeedFederation", &T::disableDataFeedFederation, json::omitempty)};
  }
};

// The connection basics are written for each peer, while credentials, certificates and the finer
// options appear only when set. groups belongs to the first kind, so a peer without groups still
// shows the member.
template <>
struct Describe<server::PeerConfig> {
  using T = server::PeerConfig;
  static constexpr auto fields() {
    using namespace server;
    // Several neighbours are easy to mix up: password and certPassword, certFile and trustFile.
    // The compiler checks that the member exists, not that it belongs to the string, so a wrong
    // pair of equal type would only show when a file is loaded or saved by other code.
    return std::tuple{json::field("name", &T::name),
                      json::field("url", &T::url),
                      json::field("enabled", &T::enabled),
                      json::field("direction", &T::direction),
                      json::field("groups", &T::groups),
                      json::field("username", &T::username, json::omitempty),
                      json::field("password", &T::password, json::omitempty),
                      json::field("certFile", &T::certFile, json::omitempty),
                      json::field("certPassword", &T::certPassword, json::omitempty),
                      json::field("trustFile", &T::trustFile, json::omitempty),
                      json::field("insecure", &T::insecure, json::omitempty),
                      json::field("protocol", &T::protocol, json::omitempty),
                      json::field("noPresence", &T::noPresence, json::omitempty),
                      json::field("area", &T::area, json::omitempty),
                      json::field("token", &T::token, json::omitempty),
                      json::field("filePort", &T::filePort, json::omitempty)};
  }
};

// Among these, only apiKey is left out when empty.
template <>
struct Describe<server::ADSBFeed> {
  using T = server::ADSBFeed;
  static constexpr auto fields() {
    using namespace server;
    // lat and lon must be written even at 0, since 0 is a real coordinate: latitude 0 is the
    // equator and longitude 0 the prime meridian. Left out when empty, a feed centred there would
    // look as if it had no position.
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("url", &T::url),
                      json::field("apiKey", &T::apiKey, json::omitempty),
                      json::field("lat", &T::lat),
                      json::field("lon", &T::lon),
                      json::field("radiusNm", &T::radiusNm),
                      json::field("intervalSec", &T::intervalSec),
                      json::field("group", &T::group)};
  }
};

// The four edges of the area are written in full, also at 0. A box whose west edge is on the prime
// meridian has "west":0, which would be lost with omitempty. The mmsi and imo members are dropped
// when empty.
template <>
struct Describe<server::AISFeed> {
  using T = server::AISFeed;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("username", &T::username),
                      json::field("south", &T::south),
                      json::field("west", &T::west),
                      json::field("north", &T::north),
                      json::field("east", &T::east),
                      json::field("mmsi", &T::mmsi, json::omitempty),
                      json::field("imo", &T::imo, json::omitempty),
                      json::field("intervalSec", &T::intervalSec),
                      json::field("group", &T::group)};
  }
};

// Both feeds are nested records and stay in the text even if neither is in use, so their stored
// positions and intervals survive while they are off.
template <>
struct Describe<server::FeedsConfig> {
  using T = server::FeedsConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("adsb", &T::adsb), json::field("ais", &T::ais)};
  }
};

// The members split into two kinds: the basic connection and search settings are written even when
// empty, so they can be seen and filled in by hand, while trustFile and the group from style
// onwards appear only when used.
template <>
struct Describe<server::LDAPConfig> {
  using T = server::LDAPConfig;
  static constexpr auto fields() {
    using namespace server;
    // Attribute names, filters and suffixes are plain values here; nothing in the table checks
    // them or fills in a default. A missing nestedMaxDepth or readGroupSuffix is the same as an
    // empty one, so any fallback has to be applied outside this table.
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("url", &T::url),
                      json::field("startTls", &T::startTls),
                      json::field("insecure", &T::insecure),
                      json::field("trustFile", &T::trustFile, json::omitempty),
                      json::field("bindDn", &T::bindDn),
                      json::field("bindPassword", &T::bindPassword),
                      json::field("baseDn", &T::baseDn),
                      json::field("userFilter", &T::userFilter),
                      json::field("userDn", &T::userDn),
                      json::field("groupFilter", &T::groupFilter),
                      json::field("groupBaseDn", &T::groupBaseDn),
                      json::field("groupPrefix", &T::groupPrefix),
                      json::field("adminGroup", &T::adminGroup),
                      json::field("callsignAttribute", &T::callsignAttribute),
                      json::field("style", &T::style, json::omitempty),
                      json::field("nestedGroups", &T::nestedGroups, json::omitempty),
                      json::field("nestedMaxDepth", &T::nestedMaxDepth, json::omitempty),
                      json::field("readOnlyGroup", &T::readOnlyGroup, json::omitempty),
                      json::field("readGroupSuffix", &T::readGroupSuffix, json::omitempty),
                      json::field("writeGroupSuffix", &T::writeGroupSuffix, json::omitempty),
                      json::field("loginWithEmail", &T::loginWithEmail, json::omitempty),
                      json::field("colorAttribute", &T::colorAttribute, json::omitempty),
                      json::field("roleAttribute", &T::roleAttribute, json::omitempty),
                      json::field("groupNameRegex", &T::groupNameRegex, json::omitempty),
                      json::field("bulkImport", &T::bulkImport, json::omitempty)};
  }
};

// name and key are both written even when empty, so an entry always has the same two members.
template <>
struct Describe<server::MeshtasticChannel> {
  using T = server::MeshtasticChannel;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("name", &T::name), json::field("key", &T::key)};
  }
};

// No member has omitempty, so the section keeps its full shape even when disabled, and nodeNum is
// written at 0 too.
template <>
struct Describe<server::MeshtasticConfig> {
  using T = server::MeshtasticConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("brokerPort", &T::brokerPort),
                      json::field("brokerAnonymous", &T::brokerAnonymous),
                      json::field("upstream", &T::upstream),
                      json::field("root", &T::root),
                      json::field("channels", &T::channels),
                      json::field("group", &T::group),
                      json::field("downlink", &T::downlink),
                      json::field("downlinkChannel", &T::downlinkChannel),
                      json::field("nodeNum", &T::nodeNum),
                      json::field("intervalSec", &T::intervalSec)};
  }
};

// chatId is written even when empty, but token, group and apiUrl are not. A missing apiUrl
// therefore has to be read as no address given.
template <>
struct Describe<server::TelegramConfig> {
  using T = server::TelegramConfig;
  static constexpr auto fields() {
    using namespace server;
    // "chat" and "chatId" are different members whose names differ by two letters; keep each
    // string with its own pointer when editing this table.
    return std::tuple{
        json::field("enabled", &T::enabled),     json::field("token", &T::token, json::omitempty),
        json::field("chatId", &T::chatId),       json::field("group", &T::group, json::omitempty),
        json::field("chat", &T::chat),           json::field("alerts", &T::alerts),
        json::field("locations", &T::locations), json::field("apiUrl", &T::apiUrl, json::omitempty)};
  }
};

// name, command and enabled are written for each plugin, and admin only when it is true. A saved
// entry that does not mention admin thus stands for a plugin without that flag.
template <>
struct Describe<server::PluginConfig> {
  using T = server::PluginConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("name", &T::name),
                      json::field("command", &T::command),
                      json::field("args", &T::args, json::omitempty),
                      json::field("dir", &T::dir, json::omitempty),
                      json::field("env", &T::env, json::omitempty),
                      json::field("enabled", &T::enabled),
                      json::field("admin", &T::admin, json::omitempty),
                      json::field("groups", &T::groups, json::omitempty),
                      json::field("settings", &T::settings, json::omitempty)};
  }
};

// One record serves feeds of different protocols, so members that a given feed does not use, such
// as url or iface, are simply absent from its entry. port is not among those: a feed without one
// is saved with "port":0.
template <>
struct Describe<server::DataFeedConfig> {
  using T = server::DataFeedConfig;
  static constexpr auto fields() {
    using namespace server;
    // groups and tags are written even when empty, and archive and sync even when false, so these
    // choices can be read directly from the file. intervalSec is dropped when empty.
    return std::tuple{json::field("uuid", &T::uuid),
                      json::field("name", &T::name),
                      json::field("protocol", &T::protocol),
                      json::field("port", &T::port),
                      json::field("address", &T::address, json::omitempty),
                      json::field("iface", &T::iface, json::omitempty),
                      json::field("url", &T::url, json::omitempty),
                      json::field("username", &T::username, json::omitempty),
                      json::field("password", &T::password, json::omitempty),
                      json::field("intervalSec", &T::intervalSec, json::omitempty),
                      json::field("groups", &T::groups),
                      json::field("tags", &T::tags),
                      json::field("archive", &T::archive),
                      json::field("sync", &T::sync),
                      json::field("enabled", &T::enabled)};
  }
};

// Uses the inverted flag disabled, unlike data feeds, which have enabled. An input saved as name,
// protocol and port only is therefore one that is not disabled.
template <>
struct Describe<server::InputConfig> {
  using T = server::InputConfig;
  static constexpr auto fields() {
    using namespace server;
    // noArchive and archiveOnly are stored as two separate flags, so the format can express both
    // at once; the table does not exclude the combination. group and filterGroups are likewise two
    // members, not a short and a long form of one.
    return std::tuple{
        json::field("name", &T::name),
        json::field("protocol", &T::protocol),
        json::field("port", &T::port),
        json::field("group", &T::group, json::omitempty),
        json::field("iface", &T::iface, json::omitempty),
        json::field("auth", &T::auth, json::omitempty),
        json::field("filterGroups", &T::filterGroups, json::omitempty),
        json::field("area", &T::area, json::omitempty),
        json::field("noArchive", &T::noArchive, json::omitempty),
        json::field("archiveOnly", &T::archiveOnly, json::omitempty),
        json::field("coreVersion", &T::coreVersion, json::omitempty),
        json::field("quicConnectionTimeoutSeconds", &T::quicConnectionTimeoutSeconds, json::omitempty),
        json::field("disabled", &T::disabled, json::omitempty)};
  }
};

// insecure appears only when true. The remaining members are written as they are, so a source
// without groups still shows that member.
template <>
struct Describe<server::VideoSource> {
  using T = server::VideoSource;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{
        json::field("name", &T::name),       json::field("url", &T::url),
        json::field("path", &T::path),       json::field("groups", &T::groups),
        json::field("enabled", &T::enabled), json::field("insecure", &T::insecure, json::omitempty)};
  }
};

// Apart from hideUAS the members are written in any state, so the section shows its complete set
// of ports and recording settings even while the video server is off.
template <>
struct Describe<server::VideoServerConfig> {
  using T = server::VideoServerConfig;
  static constexpr auto fields() {
    using namespace server;
    // record, recordPaths, recordMinutes and recordDays are independent values here. Turning
    // record off does not clear the others, so the recording setup is still in the text when it is
    // turned on again.
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("rtspPort", &T::rtspPort),
                      json::field("rtspsPort", &T::rtspsPort),
                      json::field("rtmpPort", &T::rtmpPort),
                      json::field("rtpPort", &T::rtpPort),
                      json::field("anonymousRead", &T::anonymousRead),
                      json::field("anonymousPublish", &T::anonymousPublish),
                      json::field("maxStreams", &T::maxStreams),
                      json::field("sources", &T::sources),
                      json::field("record", &T::record),
                      json::field("recordPaths", &T::recordPaths),
                      json::field("recordMinutes", &T::recordMinutes),
                      json::field("recordDays", &T::recordDays),
                      json::field("hideUAS", &T::hideUAS, json::omitempty)};
  }
};

// Written in full in any state; an empty welcome text appears as "welcome":"" and a maxUsers of 0
// as a number, not as a gap.
template <>
struct Describe<server::VoiceConfig> {
  using T = server::VoiceConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled), json::field("port", &T::port),
                      json::field("anonymous", &T::anonymous), json::field("maxUsers", &T::maxUsers),
                      json::field("welcome", &T::welcome)};
  }
};

// The JSON name "public" maps to isPublic, as public is a C++ keyword. Files and other users of
// the JSON must go on using "public".
template <>
struct Describe<server::LocateConfig> {
  using T = server::LocateConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled), json::field("public", &T::isPublic),
                      json::field("cotType", &T::cotType), json::field("group", &T::group),
                      json::field("mission", &T::mission)};
  }
};

// group and groups are two members with their own values; the table does not merge them, so code
// that reads an entry has to look at both. An entry with only a domain is saved as an object with
// that one member.
template <>
struct Describe<server::RegistrationWhitelist> {
  using T = server::RegistrationWhitelist;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("domain", &T::domain), json::field("token", &T::token, json::omitempty),
                      json::field("group", &T::group, json::omitempty),
                      json::field("groups", &T::groups, json::omitempty),
                      json::field("privateGroup", &T::privateGroup, json::omitempty)};
  }
};

// Mail server and registration settings are written even when empty, while the log alert members
// and the whitelist are left out. A section that sends no log alerts does not mention them at all.
template <>
struct Describe<server::EmailConfig> {
  using T = server::EmailConfig;
  static constexpr auto fields() {
    using namespace server;
    // port is a number and security a value beside it; neither is derived from the other here, so
    // changing one leaves the other as it was. allowedDomains and blockedDomains must keep their
    // own pointers, because an exchange would compile if their types are the same.
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("host", &T::host),
                      json::field("port", &T::port),
                      json::field("username", &T::username),
                      json::field("password", &T::password),
                      json::field("from", &T::from),
                      json::field("security", &T::security),
                      json::field("publicUrl", &T::publicUrl),
                      json::field("allowRegistration", &T::allowRegistration),
                      json::field("approveRegistrations", &T::approveRegistrations),
                      json::field("allowedDomains", &T::allowedDomains),
                      json::field("blockedDomains", &T::blockedDomains),
                      json::field("registrationGroups", &T::registrationGroups),
                      json::field("logAlertsEnabled", &T::logAlertsEnabled, json::omitempty),
                      json::field("logAlertsTo", &T::logAlertsTo, json::omitempty),
                      json::field("logAlertsSubject", &T::logAlertsSubject, json::omitempty),
                      json::field("logAlertsExtensions", &T::logAlertsExtensions, json::omitempty),
                      json::field("whitelist", &T::whitelist, json::omitempty)};
  }
};

// Of this long table only enabled is written without a condition, so a login provider that was
// never set up is saved as {"enabled":false}.
template <>
struct Describe<server::OAuthConfig> {
  using T = server::OAuthConfig;
  static constexpr auto fields() {
    using namespace server;
    // The endpoints can be given singly next to issuer and discoveryUrl, and each is omitted by
    // itself. Any combination can thus occur in a file, and the table neither demands a complete
    // set nor says which one wins.
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("name", &T::name, json::omitempty),
                      json::field("issuer", &T::issuer, json::omitempty),
                      json::field("discoveryUrl", &T::discoveryUrl, json::omitempty),
                      json::field("authEndpoint", &T::authEndpoint, json::omitempty),
                      json::field("tokenEndpoint", &T::tokenEndpoint, json::omitempty),
                      json::field("jwksUrl", &T::jwksUrl, json::omitempty),
                      json::field("clientId", &T::clientId, json::omitempty),
                      json::field("clientSecret", &T::clientSecret, json::omitempty),
                      json::field("redirectUri", &T::redirectUri, json::omitempty),
                      json::field("scope", &T::scope, json::omitempty),
                      json::field("audience", &T::audience, json::omitempty),
                      json::field("usernameClaim", &T::usernameClaim, json::omitempty),
                      json::field("groupsClaim", &T::groupsClaim, json::omitempty),
                      json::field("callsignClaim", &T::callsignClaim, json::omitempty),
                      json::field("groupPrefix", &T::groupPrefix, json::omitempty),
                      json::field("groupNameRegex", &T::groupNameRegex, json::omitempty),
                      json::field("adminGroup", &T::adminGroup, json::omitempty),
                      json::field("adminClaimName", &T::adminClaimName, json::omitempty),
                      json::field("adminClaimValue", &T::adminClaimValue, json::omitempty),
                      json::field("addAnonymous", &T::addAnonymous, json::omitempty),
                      json::field("publicKeys", &T::publicKeys, json::omitempty),
                      json::field("trustFile", &T::trustFile, json::omitempty),
                      json::field("insecure", &T::insecure, json::omitempty),
                      json::field("loginButton", &T::loginButton, json::omitempty)};
  }
};

// Shares clientThresholdCount with DOSRule, but the second member differs, so an object written
// for one kind of rule does not fit the other. Both values are written even at 0.
template <>
struct Describe<server::QoSRule> {
  using T = server::QoSRule;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("clientThresholdCount", &T::clientThresholdCount),
                      json::field("reportingRateLimitSeconds", &T::reportingRateLimitSeconds)};
  }
};

// The rule carries a count per interval but not the length of the interval; that is
// dosIntervalSeconds in QoSConfig, next to the list of rules.
template <>
struct Describe<server::DOSRule> {
  using T = server::DOSRule;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("clientThresholdCount", &T::clientThresholdCount),
                      json::field("messageLimitPerInterval", &T::messageLimitPerInterval)};
  }
};

// Three groups of settings, each a switch with its rules, and all of it omitted when empty: with
// nothing set the section is {}. Rules stay in the text when their switch is off, since each
// member is judged by itself.
template <>
struct Describe<server::QoSConfig> {
  using T = server::QoSConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("deliveryEnabled", &T::deliveryEnabled, json::omitempty),
                      json::field("deliveryRules", &T::deliveryRules, json::omitempty),
                      json::field("readEnabled", &T::readEnabled, json::omitempty),
                      json::field("readRules", &T::readRules, json::omitempty),
                      json::field("dosEnabled", &T::dosEnabled, json::omitempty),
                      json::field("dosIntervalSeconds", &T::dosIntervalSeconds, json::omitempty),
                      json::field("dosRules", &T::dosRules, json::omitempty)};
  }
};

// maxRecordMB is the exception to omitempty here, so the section with nothing set is
// {"maxRecordMB":0} and the limit can be seen even at 0. The other members must be read as off or
// empty when absent.
template <>
struct Describe<server::MissionPolicy> {
  using T = server::MissionPolicy;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("createGroupsRegex", &T::createGroupsRegex, json::omitempty),
                      json::field("deleteRequiresOwner", &T::deleteRequiresOwner, json::omitempty),
                      json::field("allowGroupChange", &T::allowGroupChange, json::omitempty),
                      json::field("strictUidMembership", &T::strictUidMembership, json::omitempty),
                      json::field("disableBroadcastMapItems", &T::disableBroadcastMapItems, json::omitempty),
                      json::field("maxRecordMB", &T::maxRecordMB)};
  }
};

// An empty groups list is left out, so a rule for the folder maps without groups is saved as
// {"folder":"maps"}. Code that applies the rule must give the missing and the empty list the same
// meaning.
template <>
struct Describe<server::ContentAccessRule> {
  using T = server::ContentAccessRule;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("folder", &T::folder), json::field("groups", &T::groups, json::omitempty)};
  }
};

// Everything is omitted when empty, so web settings that were never touched are encoded as {}.
// sessionMinutes and maxHttpHeaderKb at 0 count among these, which means an explicit 0 cannot be
// told from a missing member after a save.
template <>
struct Describe<server::WebConfig> {
  using T = server::WebConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("jsonLogs", &T::jsonLogs, json::omitempty),
                      json::field("accessLog", &T::accessLog, json::omitempty),
                      json::field("auditLog", &T::auditLog, json::omitempty),
                      json::field("corsOrigins", &T::corsOrigins, json::omitempty),
                      json::field("corsCredentials", &T::corsCredentials, json::omitempty),
                      json::field("trustedProxies", &T::trustedProxies, json::omitempty),
                      json::field("hsts", &T::hsts, json::omitempty),
                      json::field("tlsMinVersion", &T::tlsMinVersion, json::omitempty),
                      json::field("tlsCiphers", &T::tlsCiphers, json::omitempty),
                      json::field("maxHttpHeaderKb", &T::maxHttpHeaderKb, json::omitempty),
                      json::field("customHeaders", &T::customHeaders, json::omitempty),
                      json::field("sessionMinutes", &T::sessionMinutes, json::omitempty),
                      json::field("disableDashboard", &T::disableDashboard, json::omitempty),
                      json::field("contentDir", &T::contentDir, json::omitempty),
                      json::field("contentAccess", &T::contentAccess, json::omitempty)};
  }
};

// enabled and off are two separate flags. enabled is written in either state, off only when true,
// so {"enabled":false} without off and {"enabled":false,"off":true} are different states that a
// round trip must keep apart.
template <>
struct Describe<server::ACMEConfig> {
  using T = server::ACMEConfig;
  static constexpr auto fields() {
    using namespace server;
    return std::tuple{json::field("enabled", &T::enabled),
                      json::field("email", &T::email),
                      json::field("domains", &T::domains),
                      json::field("directory", &T::directory, json::omitempty),
                      json::field("challengePort", &T::challengePort),
                      json::field("off", &T::off, json::omitempty)};
  }
};

// The root of config.json. Its sections are encoded through the Describe specialisations above,
// which therefore have to be declared before anything instantiates a codec for them; a
// specialisation that comes after such a use is an error in C++.
template <>
struct Describe<server::Config> {
  using T = server::Config;
  static constexpr auto fields() {
    using namespace server;
    // Only websocketBind, inputs and udpGroups are left out when empty; each other member is
    // written in any state, so a saved file shows nearly the whole set of sections. letsEncrypt,
    // acmeEmail and acmeDomain are three separate members, and the email and domains inside
    // letsEncrypt are not linked to the last two here.
    return std::tuple{json::field("name", &T::name),
                      json::field("address", &T::address),
                      json::field("extraNames", &T::extraNames),
                      json::field("bind", &T::bind),
                      json::field("nodeId", &T::nodeId),
                      json::field("ports", &T::ports),
                      json::field("allowAnonymous", &T::allowAnonymous),
                      json::field("websocketAnonymous", &T::websocketAnonymous),
                      json::field("websocketBind", &T::websocketBind, json::omitempty),
                      json::field("anonymousGroup", &T::anonymousGroup),
                      json::field("protobuf", &T::protobuf),
                      json::field("replay", &T::replay),
                      json::field("strictGroups", &T::strictGroups),
                      json::field("channels", &T::channels),
                      json::field("mesh", &T::mesh),
                      json::field("certificates", &T::certificates),
                      json::field("retention", &T::retention),
                      json::field("rateLimits", &T::rateLimits),
                      json::field("metrics", &T::metrics),
                      json::field("updates", &T::updates),
                      json::field("filters", &T::filters),
                      json::field("vbm", &T::vbm),
                      json::field("calls", &T::calls),
                      json::field("cluster", &T::cluster),
                      json::field("federationHub", &T::federationHub),
                      json::field("limits", &T::limits),
                      json::field("networkThreads", &T::networkThreads),
                      json::field("repeater", &T::repeater),
                      json::field("federation", &T::federation),
                      json::field("peers", &T::peers),
                      json::field("feeds", &T::feeds),
                      json::field("ldap", &T::ldap),
                      json::field("meshtastic", &T::meshtastic),
                      json::field("telegram", &T::telegram),
                      json::field("plugins", &T::plugins),
                      json::field("dataFeeds", &T::dataFeeds),
                      json::field("inputs", &T::inputs, json::omitempty),
                      json::field("udpGroups", &T::udpGroups, json::omitempty),
                      json::field("videoServer", &T::videoServer),
                      json::field("voice", &T::voice),
                      json::field("locate", &T::locate),
                      json::field("email", &T::email),
                      json::field("oauth", &T::oauth),
                      json::field("qos", &T::qos),
                      json::field("missionPolicy", &T::missionPolicy),
                      json::field("web", &T::web),
                      json::field("letsEncrypt", &T::letsEncrypt),
                      json::field("tileUrl", &T::tileUrl),
                      json::field("logLevel", &T::logLevel),
                      json::field("acmeEmail", &T::acmeEmail),
                      json::field("acmeDomain", &T::acmeDomain)};
  }
};

// The codec of the whole configuration is compiled once, in config_file.cpp;
// every other user calls that copy.
namespace detail {
// Stops each source file that encodes a Config from generating this large function again. The
// program must contain the matching definition exactly as declared, or linking fails. It covers
// server::Config alone: encoding one section by itself, such as server::Ports, still instantiates
// that code where it is used.
extern template Status encodeValue<server::Config>(std::string&, const server::Config&);
// The signature has to agree with the template in the codec header; if a parameter changes there,
// this declaration and the definition that goes with it must change too.
extern template Status decodeValue<server::Config>(Reader&, server::Config&);
}  // namespace detail
namespace strict {
// A template of its own in the strict namespace, so the two declarations above do not cover it;
// without this line each caller would compile the check of the whole configuration for itself.
extern template Status check<server::Config>(Reader&, std::vector<std::string>&);
}  // namespace strict

}  // namespace kelb::json
