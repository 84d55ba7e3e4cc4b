#ifndef QUORLIN_CLIENT_TQMANAGERBASE_H
#define QUORLIN_CLIENT_TQMANAGERBASE_H

namespace quorlin {

// The hooks the client calls on each manager around a user's session: on
// login (before or after the session login, by manager) and on every logout.
// A manager overrides what it needs; both do nothing by default.
class TQManagerBase {
public:
    virtual void onLogin() {}
    virtual void onLogout() {}
    virtual ~TQManagerBase() = default;
};

}  // namespace quorlin

#endif
