// AWS credentials and region without an AWS library. The owner's key pair
// comes first; without it the chain is walked in a fixed order: the
// environment, the shared credentials file, the container credentials
// endpoint (ECS task role, EKS Pod Identity) and the instance metadata
// service in its token form. What the chain finds is cached until less than
// a minute of its life is left.
//
//   aws::Provider p;
//   p.Client = client;  // every request it makes ends after 5 s at most
//   auto creds = p.Get(std::chrono::steady_clock::now() + 10s);
//   std::string region = p.Region(deadline);  // empty: none found
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>

#include "aws/http.hpp"
#include "base/error.hpp"

namespace kelb::aws {

using Time = std::chrono::system_clock::time_point;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr ErrorId ErrNoCredentials{
    "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, a shared credentials file, or run "
    "with an instance or task role"};
inline constexpr ErrorId ErrContainerHost{
    "AWS_CONTAINER_CREDENTIALS_FULL_URI must use https, a loopback address or the ECS or EKS credential "
    "address"};

// The fixed addresses AWS publishes for the task credential service and the
// instance metadata service, both plain HTTP.
inline constexpr std::string_view kContainerBase = "http://169.254.170.2";
inline constexpr std::string_view kMetadataBase = "http://169.254.169.254";

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // temporary credentials only
  Time Expires{};            // the zero time: never expires

  // Both keys present and, when they expire, more than 60 s of life left.
  bool Valid(Time now = std::chrono::system_clock::now()) const;
};

class Provider {
 public:
  // The owner's key pair: with both parts set it is the only source.
  Credentials Static;
  // Sends the container and metadata requests.
  aws::Client Client;
  // Where those requests go; tests point them at a local stand-in.
  std::string ContainerBase{kContainerBase};
  std::string MetadataBase{kMetadataBase};
  std::function<Time()> Now = [] { return std::chrono::system_clock::now(); };

  // The credentials to sign with; the deadline bounds every request made.
  Result<Credentials> Get(Deadline deadline);
  // The region from the environment or the instance; empty when none is found.
  std::string Region(Deadline deadline) const;

  // The four sources, in the order of the chain.
  Result<Credentials> fromEnv() const;
  Result<Credentials> fromSharedFile() const;
  Result<Credentials> fromECS(Deadline deadline) const;
  Result<Credentials> fromIMDS(Deadline deadline) const;

 private:
  // One request within the deadline; the body of a 200 reply, else the
  // status line as the error.
  Result<std::string> fetch(Deadline deadline, Request r) const;
  Result<std::string> imdsToken(Deadline deadline) const;
  Result<std::string> imdsGet(Deadline deadline, const std::string& token, std::string_view path) const;
  Result<Credentials> getJSON(Deadline deadline, const std::string& url,
                              std::vector<std::pair<std::string, std::string>> headers) const;

  std::mutex mu_;  // one walk of the chain at a time
  Credentials current_;
};

// One profile of a shared credentials file; "profile not found" unless it
// has both keys.
Result<Credentials> ParseSharedCredentials(std::istream& in, std::string_view profile);

// The first of the variables whose value, trimmed, is not empty; that value.
std::string firstEnv(std::initializer_list<const char*> names);
// AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials; empty without a home.
std::string sharedFile();
// Whether a full container credentials URL may be used: https to any host,
// http to localhost, a loopback address or the ECS and EKS agent addresses.
bool containerHostAllowed(std::string_view url);
// AWS_EC2_METADATA_DISABLED is "true" in any letter case.
bool metadataDisabled();

}  // namespace kelb::aws
