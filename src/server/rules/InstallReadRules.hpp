#pragma once
// Puts the read rules in front of every request of a backend's sessions: before a connection
// has signed in only signing in (auth.signIn, auth.resume, auth.operator) and the start-up
// requests (hello, ping) pass, besides an operators' connection reading the operators' data;
// every read is judged by the read rules. Writes and function calls are judged by the write
// rules and the functions themselves. A refused read fails with "unauthenticated" before
// sign-in and "permission denied: <reason>" after it, and reads nothing.

namespace valskarn::server {
class Backend;
}

namespace valskarn::server::rules {

void InstallReadRules(Backend& backend);

}  // namespace valskarn::server::rules
