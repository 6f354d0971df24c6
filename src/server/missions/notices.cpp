// The CoT notices that tell connected clients about created and deleted
// missions.
#include "cot/uid.hpp"
#include "server/missions/api.hpp"

namespace kelb::server {

cot::Event MissionAPI::missionEvent(std::string_view type, std::string_view kind, std::string_view authorUid,
                                    const Mission& m) {
  using namespace std::chrono_literals;
  cot::Event ev = cot::New(cot::NewUID(), std::string(type), "h-g-i-g-o", 20s);
  ev.Access = "Undefined";
  ev.Point.Hae = 0;
  auto& el =
      ev.Detail.AddNew("mission", "type", kind, "tool", m.Tool.empty() ? std::string_view("public") : m.Tool,
                       "name", m.Name, "guid", m.GUID);
  if (!authorUid.empty()) el.SetAttr("authorUid", authorUid);
  return ev;
}

void MissionAPI::notifyMissionAll(std::string_view type, std::string_view kind, std::string_view authorUid,
                                  const Mission& m) const {
  if (d_.broadcast) {
    MessagePtr msg = NewMessage(missionEvent(type, kind, authorUid, m), nullptr, d_.mask(m.Groups));
    msg->Everyone = m.Groups.empty();
    msg->NoReplay = true;
    d_.broadcast(msg);
  }
  if (d_.federate && (kind == "CREATE" || kind == "DELETE")) d_.federate(kind, authorUid, m);
}

}  // namespace kelb::server
