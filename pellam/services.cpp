// The runner's service plug-ins (see services.h). Each answers the calls it
// knows and not-implemented for the rest; bad arguments get an error answer
// "bad args" with a short message.

#include "pellam/services.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkInformation>
#include <QPointer>
#include <QSaveFile>
#include <QScreen>
#include <QStandardPaths>
#include <QWindow>
#include <map>
#include <memory>
#include <string>

#include "plugins/embedding/channel_names.h"
#include "plugins/embedding/channels.h"
#include "plugins/embedding/registrar.h"

namespace pellam {

using embedding::MethodCall;
using embedding::MethodResult;
using embedding::Value;
using embedding::ValueList;
using embedding::ValueMap;

namespace {

// A QPointer turns null by itself when the window is destroyed, so a call that comes later finds
// no window instead of a dangling pointer.
QPointer<QWindow>& mainWindow() {
    static QPointer<QWindow> window;
    return window;
}

// Puts the handler on the channel named after the service: "screenInfo" is reached as
// "pellam.io/screenInfo".
void serve(embedding::PluginRegistrar& registrar, const char* service, embedding::Messenger::CallHandler handler) {
    embedding::MethodChannel(registrar.messenger(), std::string("pellam.io/") + service)
        .setMethodCallHandler(std::move(handler));
}

// A missing key and a value that is not text both give the empty string, which callers that need
// the argument treat as missing.
std::string textArg(const MethodCall& call, const char* key) {
    const Value* value = call.arguments.find(key);
    return value != nullptr && value->asString() != nullptr ? *value->asString() : "";
}

// Accepts the three number types a caller may send, so 640 and 640.0 mean the same. Text, flags
// and a missing key give the fallback.
double numberArg(const MethodCall& call, const char* key, double fallback = 0) {
    const Value* value = call.arguments.find(key);
    if (value == nullptr) return fallback;
    if (const int32_t* i = value->asInt32()) return *i;
    if (const int64_t* l = value->asInt64()) return static_cast<double>(*l);
    if (const double* d = value->asDouble()) return *d;
    return fallback;
}

Value text(const QString& s) { return Value(s.toStdString()); }

// ---- preferences: one JSON object in the user's configuration folder ----

QString preferenceFile() {
    // The folder depends on the application's name, so runApp sets that name before any plug-in is
    // registered.
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/preferences.json";
}

QJsonObject readPreferences() {
    QFile file(preferenceFile());
    // A file that doesn't exist yet reads as no preferences, and so does one that is not a JSON
    // object, since object() is then empty.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Written to a temporary file and renamed, so a crash leaves the old file.
bool writePreferences(const QJsonObject& all) {
    // QSaveFile doesn't create folders, and before the first write this one may not exist.
    QDir().mkpath(QFileInfo(preferenceFile()).path());
    QSaveFile file(preferenceFile());
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
    // QSaveFile remembers a failed write and commit() then returns false, so the result of write()
    // needn't be looked at separately.
    return file.commit();
}

// JSON has one number type, so the type is chosen by value: a stored 3 comes back as an int64 even
// if it was set as 3.0, while 2.5 stays a double. Nulls, lists and objects give an empty Value.
Value fromJson(const QJsonValue& v) {
    if (v.isBool()) return Value(v.toBool());
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d == static_cast<double>(static_cast<int64_t>(d)) && std::abs(d) < 9e15)
            return Value(static_cast<int64_t>(d));
        return Value(d);
    }
    if (v.isString()) return text(v.toString());
    return Value();
}

// Lists, maps and empty values have no form here and give a JSON null, which the "set" call uses
// to refuse them.
QJsonValue toJson(const Value& v) {
    if (const bool* b = v.asBool()) return *b;
    if (const int32_t* i = v.asInt32()) return *i;
    if (const int64_t* l = v.asInt64()) return static_cast<qint64>(*l);
    if (const double* d = v.asDouble()) return *d;
    if (const std::string* s = v.asString()) return QString::fromStdString(*s);
    return QJsonValue();
}

// ---- local databases ----

struct Databases {
    std::map<int64_t, sqlite3*> open;
    int64_t next = 1;
    ~Databases() {
        // sqlite3_close refuses a connection with unfinished statements; there are none, because
        // runSql finalizes its statement before it returns.
        for (auto& [id, db] : open) sqlite3_close(db);
    }
};

// Runs one statement and answers the call once on every path: an error from prepare or from a
// step, else the rows or the change count. SQLite compiles only the first statement of the text.
void runSql(sqlite3* db, const std::string& sql, const ValueList* arguments, bool rows, MethodResult& result) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        result.error("sqlite_error", sqlite3_errmsg(db));
        return;
    }
    // Finalizes the statement on every return below, which closing the database later depends on.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(statement, sqlite3_finalize);
    if (arguments != nullptr) {
        // SQLite numbers parameters from 1, so the list ["a", 5] binds "a" to the first and 5 to
        // the second.
        int index = 1;
        for (const Value& a : *arguments) {
            if (const std::string* s = a.asString()) {
                // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the statement
                // doesn't depend on the caller's string.
                sqlite3_bind_text(statement, index, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
            } else if (const int32_t* i = a.asInt32()) {
                sqlite3_bind_int(statement, index, *i);
            } else if (const int64_t* l = a.asInt64()) {
                sqlite3_bind_int64(statement, index, *l);
            } else if (const double* d = a.asDouble()) {
                sqlite3_bind_double(statement, index, *d);
            } else if (const bool* b = a.asBool()) {
                // SQLite has no flag type; true is stored as 1 and is read back as an int64, not
                // as a flag.
                sqlite3_bind_int(statement, index, *b ? 1 : 0);
            } else {
                // An empty value, a list or a map ends up here, and still takes up its position.
                sqlite3_bind_null(statement, index);
            }
            ++index;
        }
    }
    ValueList out;
    for (;;) {
        const int step = sqlite3_step(statement);
        // A statement without result rows, such as an INSERT, gets here on its first step.
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) {
            // Rows collected before the failure are dropped; the caller gets the error alone.
            result.error("sqlite_error", sqlite3_errmsg(db));
            return;
        }
        ValueMap row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            Value cell;
            // The type is that of this cell, not of the column, so one column may give integers in
            // some rows and text in others. Each case reads with the matching accessor, so SQLite
            // converts nothing.
            switch (sqlite3_column_type(statement, c)) {
                case SQLITE_INTEGER:
                    cell = Value(static_cast<int64_t>(sqlite3_column_int64(statement, c)));
                    break;
                case SQLITE_FLOAT:
                    cell = Value(sqlite3_column_double(statement, c));
                    break;
                case SQLITE_TEXT:
                    cell = Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, c))));
                    break;
                // NULL and blob cells keep the empty Value, and the column's name still appears in
                // the row.
                default:
                    break;
            }
            row.emplace(sqlite3_column_name(statement, c), std::move(cell));
        }
        out.push_back(Value(std::move(row)));
    }
    if (rows) {
        result.success(Value(std::move(out)));
    } else {
        // SQLite counts the rows changed by the latest INSERT, UPDATE or DELETE on this
        // connection: an UPDATE that matches 3 rows answers 3.
        result.success(Value(static_cast<int64_t>(sqlite3_changes64(db))));
    }
}

}  // namespace

// Remembers the window without owning it; null makes the window-control calls fail from then on.
void setMainWindow(QWindow* window) { mainWindow() = window; }

void registerNetworkMonitor(embedding::PluginRegistrar& registrar) {
    serve(registrar, "networkMonitor", [](const MethodCall& call, MethodResult result) {
        if (call.method != "check") {
            result.notImplemented();
            return;
        }
        auto* info = QNetworkInformation::instance();
        // There is no instance until a backend is loaded, so the first check loads one and later
        // checks find it.
        if (info == nullptr && QNetworkInformation::loadDefaultBackend()) info = QNetworkInformation::instance();
        if (info == nullptr) {
            result.success(Value("unknown"));
            return;
        }
        // Asked before the medium, so a disconnected machine answers "none" whatever its adapter
        // is.
        if (info->reachability() == QNetworkInformation::Reachability::Disconnected) {
            result.success(Value("none"));
            return;
        }
        switch (info->transportMedium()) {
            case QNetworkInformation::TransportMedium::WiFi:
                result.success(Value("wifi"));
                return;
            case QNetworkInformation::TransportMedium::Ethernet:
                result.success(Value("ethernet"));
                return;
            case QNetworkInformation::TransportMedium::Cellular:
                result.success(Value("mobile"));
                return;
            // Takes Bluetooth and a medium the backend can't tell.
            default:
                result.success(Value("other"));
                return;
        }
    });
}

void registerAppDirectories(embedding::PluginRegistrar& registrar) {
    serve(registrar, "appDirectories", [](const MethodCall& call, MethodResult result) {
        // Maps method names straight to Qt's locations, so a new folder call needs only a new row.
        static const std::map<std::string, QStandardPaths::StandardLocation> kLocations = {
            {"getApplicationDocumentsDirectory", QStandardPaths::DocumentsLocation},
            {"getApplicationSupportDirectory", QStandardPaths::AppDataLocation},
            {"getTemporaryDirectory", QStandardPaths::TempLocation},
            {"getApplicationCacheDirectory", QStandardPaths::CacheLocation},
            {"getDownloadsDirectory", QStandardPaths::DownloadLocation},
        };
        auto it = kLocations.find(call.method);
        if (it == kLocations.end()) {
            result.notImplemented();
            return;
        }
        // Only names the folder. It may not exist yet, and the path is empty when Qt can't
        // determine one.
        result.success(text(QStandardPaths::writableLocation(it->second)));
    });
}

namespace {

// Answers the primary screen for `method`, or answers the call itself
// (not implemented, no screen) and gives none.
QScreen* primaryScreenFor(const MethodCall& call, const char* method, MethodResult& result) {
    // The method is compared first, so an unknown method is answered as such even when no screen
    // is attached.
    if (call.method != method) {
        result.notImplemented();
        return nullptr;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) result.error("no_screen", "no screen is attached");
    return screen;
}

}  // namespace

void registerScreenInfo(embedding::PluginRegistrar& registrar) {
    serve(registrar, "screenInfo", [](const MethodCall& call, MethodResult result) {
        QScreen* screen = primaryScreenFor(call, "getPrimaryDisplay", result);
        // Null means the call has already been answered, so nothing more may be sent.
        if (screen == nullptr) return;
        // Qt gives sizes in device-independent pixels: a panel 2560 pixels wide at a scale factor
        // of 2 is reported as 1280. The available geometry leaves out the space taken by panels
        // and docks.
        const QRect all = screen->geometry();
        const QRect usable = screen->availableGeometry();
        result.success(Value(ValueMap{{"width", Value(static_cast<double>(all.width()))},
                                      {"height", Value(static_cast<double>(all.height()))},
                                      {"visibleWidth", Value(static_cast<double>(usable.width()))},
                                      {"visibleHeight", Value(static_cast<double>(usable.height()))},
                                      {"scaleFactor", Value(screen->devicePixelRatio())}}));
    });
    // The UI monitor's frame budget follows the primary screen's rate.
    embedding::MethodChannel(registrar.messenger(), std::string(embedding::kHighAvailableChannel))
        .setMethodCallHandler([](const MethodCall& call, MethodResult result) {
            if (QScreen* screen = primaryScreenFor(call, "getRefreshRate", result)) {
                result.success(Value(screen->refreshRate()));
            }
        });
}

void registerPreferenceStore(embedding::PluginRegistrar& registrar) {
    serve(registrar, "preferences", [](const MethodCall& call, MethodResult result) {
        // Read anew on each call and not cached, so a change is always a read, an edit in memory
        // and a write of the whole object.
        QJsonObject all = readPreferences();
        const QString key = QString::fromStdString(textArg(call, "key"));
        if (call.method == "getAll") {
            ValueMap out;
            for (auto it = all.begin(); it != all.end(); ++it)
                out.emplace(it.key().toStdString(), fromJson(it.value()));
            result.success(Value(std::move(out)));
            return;
        }
        if (call.method == "set" || call.method == "remove") {
            if (key.isEmpty()) {
                result.error("bad args", "a non-empty \"key\" is needed");
                return;
            }
            const Value* value = call.arguments.find("value");
            // Removing needs no value. A key that isn't there is no error: the object is written
            // back unchanged.
            if (call.method == "remove") {
                all.remove(key);
            } else if (value == nullptr || toJson(*value).isNull()) {
                // Nothing has been written at this point, so a refused value leaves the old one in
                // place.
                result.error("bad args", "\"value\" must be a flag, a number or a text");
                return;
            } else {
                all.insert(key, toJson(*value));
            }
            // A failed write is answered with false and not as an error, so the caller has to look
            // at the answer.
            result.success(Value(writePreferences(all)));
            return;
        }
        if (call.method == "clear") {
            // Clearing writes an empty object; the file itself stays.
            result.success(Value(writePreferences({})));
            return;
        }
        result.notImplemented();
    });
}

void registerLocalDatabase(embedding::PluginRegistrar& registrar) {
    auto databases = std::make_shared<Databases>();
    // The registrar holds the lasting reference and the handler only a weak one. The databases are
    // therefore closed when the registrar lets go, even if the handler is still registered.
    registrar.keep(databases);
    std::weak_ptr<Databases> weak = databases;
    serve(registrar, "localDatabase", [weak](const MethodCall& call, MethodResult result) {
        // Holds the connections for the length of this call; once they are gone, every method
        // answers "closed".
        auto dbs = weak.lock();
        if (!dbs) {
            result.error("closed", "the database plug-in is gone");
            return;
        }
        // A missing id reads as 0, which matches no database because ids start at 1.
        const auto idOf = [&call]() { return static_cast<int64_t>(numberArg(call, "id", 0)); };
        if (call.method == "openDatabase") {
            const std::string path = textArg(call, "path");
            if (path.empty()) {
                result.error("bad args", "a \"path\" is needed");
                return;
            }
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
                // SQLite usually gives a handle even when opening fails. It carries the message,
                // which must be read before the close below, and it has to be closed as well;
                // closing null does nothing.
                result.error("sqlite_error", db != nullptr ? sqlite3_errmsg(db) : "cannot open");
                sqlite3_close(db);
                return;
            }
            // The first database opened gets 1. Opening the same path again gives a second
            // connection with an id of its own.
            const int64_t id = dbs->next++;
            dbs->open[id] = db;
            result.success(Value(id));
            return;
        }
        auto it = dbs->open.find(idOf());
        if (call.method == "closeDatabase") {
            // An unknown id is no error here, so closing the same database twice succeeds both
            // times.
            if (it != dbs->open.end()) {
                sqlite3_close(it->second);
                dbs->open.erase(it);
            }
            result.success();
            return;
        }
        // Checked before the id, so an unknown method gets not-implemented and not a complaint
        // about its id.
        if (call.method != "execute" && call.method != "query") {
            result.notImplemented();
            return;
        }
        if (it == dbs->open.end()) {
            result.error("bad args", "no open database has that \"id\"");
            return;
        }
        const Value* arguments = call.arguments.find("arguments");
        // Arguments that are missing or not a list bind nothing, and SQLite treats unbound
        // parameters as NULL. Only "query" asks for rows.
        runSql(it->second, textArg(call, "sql"), arguments != nullptr ? arguments->asList() : nullptr,
               call.method == "query", result);
    });
}

void registerWindowControl(embedding::PluginRegistrar& registrar) {
    serve(registrar, "windowControl", [](const MethodCall& call, MethodResult result) {
        // Looked up on each call, because the window may have gone since the plug-in was
        // registered.
        QWindow* window = mainWindow();
        if (window == nullptr) {
            result.error("no_window", "the window is gone");
            return;
        }
        const QString& method = QString::fromStdString(call.method);
        if (method == "setSize" || method == "setMinimumSize") {
            // Fractions are cut off, so 640.9 becomes 640 and 0.5 becomes 0. A missing side is 0
            // too, and the check below refuses it.
            const QSize size(static_cast<int>(numberArg(call, "width")), static_cast<int>(numberArg(call, "height")));
            if (size.width() < 1 || size.height() < 1) {
                result.error("bad args", "\"width\" and \"height\" must be positive");
                return;
            }
            if (method == "setSize") {
                window->resize(size);
            } else {
                window->setMinimumSize(size);
            }
        } else if (method == "getSize") {
            result.success(Value(ValueMap{{"width", Value(static_cast<double>(window->width()))},
                                          {"height", Value(static_cast<double>(window->height()))}}));
            // Branches with an answer of their own return, so that the shared answer at the end
            // isn't sent as well.
            return;
        } else if (method == "setTitle") {
            window->setTitle(QString::fromStdString(textArg(call, "title")));
        } else if (method == "setFullScreen") {
            const Value* on = call.arguments.find("isFullScreen");
            // Only a true flag enters full screen; a missing or differently typed argument leaves
            // it, as false does.
            if (on != nullptr && on->asBool() != nullptr && *on->asBool()) {
                window->showFullScreen();
            } else {
                window->showNormal();
            }
        } else if (method == "isFullScreen") {
            result.success(Value(window->visibility() == QWindow::FullScreen));
            return;
        } else if (method == "show" || method == "focus") {
            // A hidden window can't take the focus, so it is shown before it is raised and
            // activated.
            window->show();
            window->raise();
            window->requestActivate();
        } else if (method == "close") {
            // runApp has Qt quit when the last window closes, so this also ends the event loop.
            window->close();
        } else {
            result.notImplemented();
            return;
        }
        // Reached by the branches that only change the window; true says the request was passed to
        // Qt, not that the window system has carried it out.
        result.success(Value(true));
    });
}

}  // namespace pellam
