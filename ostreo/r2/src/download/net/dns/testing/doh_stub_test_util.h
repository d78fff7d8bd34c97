/*
 * Runs a scriptable HTTPS resolver as a child process. The parent makes the certificates, writes
 * the script and a replies file, forks, and reads the chosen port from a pipe. After that the two
 * sides share only files: the server reads the replies file at each request and appends the path
 * to a log, which the test reads back. A failed set-up leaves the port at 0, so running() must be
 * checked before the stub is used.
 */
#pragma once

// A local DNS-over-HTTPS resolver for tests: a small Python HTTPS server on
// 127.0.0.1 (certificate from a CA that openssl makes once per test process)
// answering the JSON form from a replies table, and logging every request
// path. Started and stopped by the test thread; the child dies with the test.

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dohtest {

// Binding to port 0 lets the system pick a free port, which is printed and flushed because the
// parent waits for it. The TLS handshake is put off to the handler's thread, so a client that
// stalls there doesn't hold up the accept loop. A request is logged before its reply is sent, so a
// test that has the answer also finds the log line. A name missing from the table gets a 404.
inline const char* const kDoHStubScript = R"PY(
import http.server, json, ssl, sys, time, urllib.parse
cert, key, replies_path, log_path = sys.argv[1:5]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log_path, "a") as f:
            f.write(self.path + "\n")
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        name = query.get("name", [""])[0]
        with open(replies_path) as f:
            reply = json.load(f).get(name)
        if reply is None:
            status, body = 404, "{}"
        else:
            time.sleep(reply.get("delay", 0))
            status = reply.get("status", 200)
            body = reply["body"] if isinstance(reply["body"], str) else json.dumps(reply["body"])
        data = body.encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/dns-json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// A file that can't be opened reads as empty text.
inline std::string readWholeFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeWholeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A CA and a server certificate for "localhost" and 127.0.0.1, made once
// per process in a temporary folder that goes at exit.
class DoHTestTls {
public:
    static const DoHTestTls& get() {
        static DoHTestTls tls;
        return tls;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~DoHTestTls() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string dir;
    std::string caFile() const { return dir + "/ca.pem"; }
    std::string certFile() const { return dir + "/server.pem"; }
    std::string keyFile() const { return dir + "/server.key"; }
    // True only when every openssl step succeeded; DoHStub starts no server otherwise.
    bool ok = false;

private:
    DoHTestTls() {
        char pattern[] = "/tmp/doh_tls_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir = pattern;
        // -nodes leaves the keys unencrypted, so neither openssl nor the server asks for a
        // passphrase.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // Both names are listed because url() uses the IP address by default but also takes a host
        // such as "localhost".
        writeWholeFile(dir + "/ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        const std::string cmd = "cd " + dir + " && openssl req -x509 " + ec +
                                " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test resolver CA' &&"
                                " openssl req " +
                                ec +
                                " -keyout server.key -out server.csr -subj '/CN=localhost' &&"
                                " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                                " -out server.pem -days 2 -extfile ext.cnf";
        ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    }
};

// One stub per test suite is enough: a test resets the replies and the
// request log in its set-up.
class DoHStub {
public:
    DoHStub() {
        char pattern[] = "/tmp/doh_stub_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        _dir = pattern;
        const auto& tls = DoHTestTls::get();
        if (!tls.ok) return;
        writeWholeFile(_dir + "/stub.py", kDoHStubScript);
        // The table must exist before the first request, since the handler opens it without a
        // check.
        setReplies("{}");
        int out[2];
        if (pipe(out) != 0) return;
        const std::vector<std::string> args = {"python3",     _dir + "/stub.py", tls.certFile(),
                                               tls.keyFile(), repliesPath(),     _dir + "/requests.log"};
        // Built before the fork: the child of a threaded process may not allocate.
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must stay unchanged until the exec.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        _pid = fork();
        if (_pid == 0) {
            // The signal is tied to the thread that forked, so the stub must be built on a thread
            // that lives as long as the server is needed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execvp("python3", argv.data());
            // _exit skips the exit handlers copied from the parent; a plain exit would run
            // ~DoHTestTls here and delete the parent's certificates.
            _exit(127);
        }
        // With the parent's write end closed, a child that dies before printing gives end of file
        // below instead of an endless wait.
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        // Blocks until the server prints its port, which it does once the socket is already
        // listening.
        if (in == nullptr || std::fscanf(in, "%d", &_port) != 1) _port = 0;
        if (in != nullptr) std::fclose(in);
    }
    ~DoHStub() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            // Waits for the child to end, so it leaves no zombie and no longer uses the folder
            // removed next.
            waitpid(_pid, nullptr, 0);
        }
        std::error_code ignored;
        if (!_dir.empty()) std::filesystem::remove_all(_dir, ignored);
    }
    // A copy would signal the same child and remove the same folder a second time.
    DoHStub(const DoHStub&) = delete;
    DoHStub& operator=(const DoHStub&) = delete;

    bool running() const { return _port > 0; }
    int port() const { return _port; }
    // "https://127.0.0.1:<port>/resolve"
    std::string url(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(_port) + "/resolve";
    }
    std::string repliesPath() const { return _dir + "/replies.json"; }
    // A JSON object: name -> {"body": <JSON or text>, "status": n, "delay": s}.
    void setReplies(const std::string& json) const {
        // The rename replaces the table in one step, so a request handled meanwhile reads the old
        // or the new one, not half a file.
        writeWholeFile(repliesPath() + ".tmp", json);
        std::filesystem::rename(repliesPath() + ".tmp", repliesPath());
    }
    void clearRequests() const {
        std::error_code ignored;
        std::filesystem::remove(_dir + "/requests.log", ignored);
    }
    // One path with its query per request, in the order logged; empty after clearRequests, when
    // the file is gone.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(readWholeFile(_dir + "/requests.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::string _dir;
    pid_t _pid = -1;
    int _port = 0;
};

}  // namespace dohtest
