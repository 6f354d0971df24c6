// The room an upload may take: the free space the data folder's file system
// keeps in reserve, and the quota of the stored files; and the answer to an
// upload that found no room.
#include <fmt/format.h>

#include "server/files/files.hpp"
#include "server/frame/disk_room.hpp"
#include "server/frame/no_space.hpp"

namespace kelb::server {

namespace {

constexpr int64_t kRoomUnit = 1 << 20;  // the limits count in MiB

int64_t roomBytes(int64_t mb) {
  return mb > INT64_MAX / kRoomUnit ? INT64_MAX : mb * kRoomUnit;
}

}  // namespace

store::Blobs::RoomCheck uploadRoom(std::string dir, std::function<std::shared_ptr<const Config>()> config,
                                   const store::Blobs* quotaOf) {
  return [dir = std::move(dir), config = std::move(config), quotaOf](int64_t written) -> Status {
    const auto cfg = config ? config() : nullptr;
    if (!cfg) return Ok();
    const LimitsConfig& l = cfg->limits;
    if (l.diskReserveMB != 0) {
      auto room = diskRoom(dir, l.diskReserveMB);
      if (!room) return std::unexpected(room.error().Wrap("files"));
      if (room->below()) {
        // The operator learns why uploads stop; the caller gets the sentence.
        noteNoSpace(Error(fmt::format("files: {} MB free on the disk of {}, {} MB kept in reserve",
                                      wholeMB(room->free), dir, wholeMB(room->reserve))));
        return std::unexpected(
            Error(fmt::format("The server is out of storage space: uploads stop while less "
                              "than {} MB is free on its disk. Ask an administrator to make "
                              "room.",
                              wholeMB(room->reserve)),
                  store::ErrNoRoom));
      }
    }
    if (quotaOf && l.storageQuotaMB > 0 &&
        quotaOf->GetUsage().bytes + written > roomBytes(l.storageQuotaMB)) {
      return std::unexpected(Error(fmt::format("The storage quota of {} MB for files and data packages is "
                                               "used up. Delete files or ask an administrator to raise it.",
                                               l.storageQuotaMB),
                                   store::ErrNoRoom));
    }
    return Ok();
  };
}

int uploadFailureStatus(const Error& e, int otherwise) {
  if (e.Is(store::ErrNoRoom) || isNoSpace(e)) return 507;
  if (e.Is(ErrBodyTooLarge) || e.message().find("larger than") != std::string::npos) return 413;
  return otherwise;
}

}  // namespace kelb::server
