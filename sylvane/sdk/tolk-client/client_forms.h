#pragma once

// The expansion of an operation-table row into the Client's form: a call of
// the function of the same name on the Client, on a fresh project handle or
// on a fresh log-store handle. Included only by client_forms_*.cpp, each of
// which expands some families (so they build side by side).

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/log_project.h"
#include "sylvane/sdk/tolk-client/log_store.h"
#include "sylvane/sdk/tolk-client/operation_table.h"

#define TOLK_FORM_Management_(name, ...) return ::sylvane::sdk::tolk::name(*this __VA_OPT__(, ) __VA_ARGS__);
#define TOLK_FORM_Service_(name, ...) return ::sylvane::sdk::tolk::name(*this __VA_OPT__(, ) __VA_ARGS__);
#define TOLK_FORM_Account_(name, ...) return ::sylvane::sdk::tolk::name(*this __VA_OPT__(, ) __VA_ARGS__);
#define TOLK_FORM_ProjectHandle_(name, project, ...) \
  LogProject handle = Convert(*this, project);       \
  return ::sylvane::sdk::tolk::name(handle __VA_OPT__(, ) __VA_ARGS__);
#define TOLK_FORM_StoreHandle_(name, project, store, ...)   \
  LogStore handle = ConvertLogstore(*this, project, store); \
  return ::sylvane::sdk::tolk::name(handle __VA_OPT__(, ) __VA_ARGS__);

#define TOLK_FORM_PullRequest_(name, request, ...)                                 \
  LogStore handle = ConvertLogstore(*this, (request).Project, (request).Logstore); \
  return ::sylvane::sdk::tolk::name(handle, request __VA_OPT__(, ) __VA_ARGS__);

#define TOLK_DEFINE_CLIENT_FORM(name, route, kind, method, path, query, body, result, R, params, args) \
  R Client::name params { TOLK_INVOKE_(TOLK_FORM_##route##_, name, TOLK_ARGS_ args) }
