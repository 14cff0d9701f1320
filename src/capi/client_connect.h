// qv_client_connect's work below the export: the options JSON read into the
// sync client's Options, the identity settled (loaded, renewed, or redeemed
// from an invite), the sync client built and boxed. Runs on the calling
// thread, HTTP exchanges and the wait for the NATS connection included.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capi/sync_box.h"
#include "client/error.h"
#include "client/options.h"
#include "enroll/identity.h"
#include "platform/json.h"

namespace qv::capi {

// The Options of the options object (already parsed) over the identity, when
// there is one, with every default applied. BadOptions when the principal is
// not one subject token or a table name breaks the table-name rule; `why`
// then says which and why.
client::Res<client::Options> resolveOptions(const json::Value& options, const enroll::Identity* identity,
                                            std::string& why);

// Everything of the connect but the handle-table insert. `why` gets the
// last-error text when the failure has one of its own (bad options).
client::Res<std::unique_ptr<SyncBox>> openBox(std::string_view options_text, std::string& why);

// Set for the second attempt of a connect, after the server refused the
// credentials: a stored identity is then renewed first.
void setForceRenew(bool on);

}  // namespace qv::capi
