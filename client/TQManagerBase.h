#ifndef QUORLIN_CLIENT_TQMANAGERBASE_H
#define QUORLIN_CLIENT_TQMANAGERBASE_H

namespace quorlin {

// The hooks the client calls on each manager around a user's session: on
// login (before or after the session login, by manager) and on every logout.
// A logout runs them in two rounds: onLoginEnding, once the login value has
// ended, wakes every wait of the login and must not block; then, once every
// open scope of the login has closed (TQLogin::waitForScopes), onLogout
// forgets the user's state. A manager overrides what it needs; all do
// nothing by default.
class TQManagerBase {
public:
    virtual void onLogin() {}
    virtual void onLoginEnding() {}
    virtual void onLogout() {}
    virtual ~TQManagerBase() = default;
};

}  // namespace quorlin

#endif
