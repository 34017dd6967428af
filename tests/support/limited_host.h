// A host started with one of its resource limits lowered (RLIMIT_FSIZE, RLIMIT_NOFILE…), as
// under a full disk or a low `ulimit`; this process keeps its own limit.
#pragma once

#include <sys/resource.h>

#include <memory>

#include "support/host_client.h"

namespace tandrel::test {

class LimitedHost {
 public:
  LimitedHost(const HostClient::Env& env, int resource, rlim_t limit) {
    struct rlimit saved {};
    ::getrlimit(resource, &saved);
    struct rlimit limited = saved;
    limited.rlim_cur = limit;
    ::setrlimit(resource, &limited);
    host_ = std::make_unique<HostClient>(env);
    ::setrlimit(resource, &saved);
  }
  HostClient& host() { return *host_; }

 private:
  std::unique_ptr<HostClient> host_;
};

}  // namespace tandrel::test
