// The applet coredump-handler: the upload to an FTP server, to a scripted one and to a real one.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core_runs.h"

namespace {

const std::vector<std::string> UNLIMITED = {"core.1234", "18446744073709551615", "!usr!bin", "app"};
constexpr int USER_WARNING = 12;

// In the sandbox's own network.
struct TcpListener : Listener {
    TcpListener() : Listener(AF_INET, any_port(), sizeof(sockaddr_in)) {}
    static const sockaddr *any_port() {
        static sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return reinterpret_cast<const sockaddr *>(&address);
    }
    std::string port() const {
        sockaddr_in address = {};
        socklen_t length = sizeof address;
        getsockname(fd(), reinterpret_cast<sockaddr *>(&address), &length);
        return std::to_string(ntohs(address.sin_port));
    }
};

// An upload to a server that does what the test says.
struct ScriptedUpload {
    // `entries` follow the URL in the configuration.
    ScriptedUpload(const std::string &entries, const std::string &core,
                   const std::vector<std::string> &args = UNLIMITED,
                   const std::function<void()> &before_exec = {}) {
        start("TargetURL = " + url() + "\n" + entries, core, args, before_exec);
    }
    void start(const std::string &section, const std::string &core,
               const std::vector<std::string> &args = UNLIMITED,
               const std::function<void()> &before_exec = {}) {
        device.configure("[General]\nCoreHandler = FTP\n[CoreHandlerFtp]\n" + section);
        run = std::make_unique<HandlerRun>(core, args, before_exec);
    }
    std::string url() const { return "ftp://127.0.0.1:" + control.port(); }

    // A command that must come, and its answer.
    void answer(Connection &client, const std::string &command, const std::string &reply) {
        EXPECT_EQ(command, client.take_line());
        client.say(reply + "\r\n");
    }
    Connection log_in() {
        Connection client = control.take_caller();
        client.say("220 ready\r\n");
        answer(client, "USER anonymous", "331 password");
        answer(client, "PASS ftp@example.com", "230 welcome");
        answer(client, "PWD", "257 \"/\"");
        return client;
    }
    // Up to the connection that the core comes over; the command to store it is answered so.
    Connection take_sender(Connection &client, const std::string &folder, const std::string &name,
                           const std::string &reply = "150 send it") {
        answer(client, "CWD " + folder, "250 changed");
        answer(client, "EPSV", "229 here (|||" + data.port() + "|)");
        Connection sender = data.take_caller();
        answer(client, "TYPE I", "200 binary");
        answer(client, "STOR " + name, reply);
        return sender;
    }
    // From the last byte of the core to the end of the session.
    void finish(Connection &client, const std::string &whole_path,
                const std::string &reply = "350 go on") {
        client.say("226 stored\r\n");
        answer(client, "RNFR " + whole_path, reply);
        answer(client, "QUIT", "221 bye");
        EXPECT_EQ("", client.take_all());
        client.hang_up();
    }
    // A whole session, in which this core must come.
    void serve(const std::string &core, const std::string &folder, const std::string &name,
               const std::string &whole_path) {
        Connection client = log_in();
        Connection sender = take_sender(client, folder, name);
        EXPECT_TRUE(core == sender.take_all());
        finish(client, whole_path);
        run->expect_end(0);
        expect_log({});
        EXPECT_FALSE(service.has_caller(0));
    }
    void expect_log(const std::vector<std::string> &messages) {
        const std::vector<LogLine> lines = device.log.read_lines();
        ASSERT_EQ(messages.size(), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(USER_WARNING, lines[i].priority);
            EXPECT_EQ("coredump-handler", lines[i].tag);
            EXPECT_EQ(messages[i], lines[i].message);
        }
    }
    // A failure that nobody is told of.
    void expect_silent_failure() {
        run->expect_end(1);
        expect_log({});
    }

    CoreDevice device;
    FakeService service;
    TcpListener control;
    TcpListener data;
    std::unique_ptr<HandlerRun> run;
};

// More than the buffers of a connection hold.
std::string long_core() {
    return std::string(12 << 20, 'x');
}

// Where the dynamic linker finds libcurl.
std::string libcurl_path() {
    void *library = dlopen("libcurl.so.4", RTLD_LAZY);
    if (library == nullptr)
        return "";
    Dl_info info = {};
    EXPECT_NE(0, dladdr(dlsym(library, "curl_easy_init"), &info));
    return std::filesystem::canonical(info.dli_fname);
}

}  // namespace

TEST(CoredumpUpload, StoresTheCoreAndSendsOneRnfrAfterIt) {
    run_in_sandbox([] {
        const std::string core = made_up_core(1000003);
        ScriptedUpload upload("TargetPath = /cores\n", core);
        Connection client = upload.log_in();
        Connection sender = upload.take_sender(client, "cores", "core.1234");
        EXPECT_TRUE(core == sender.take_all());
        // Nothing more is asked for before the core is stored.
        EXPECT_FALSE(client.stirs(300));
        upload.finish(client, "/cores/core.1234");
        upload.run->expect_end(0);
        upload.expect_log({});
        EXPECT_FALSE(upload.service.has_caller(0));
    });
}

TEST(CoredumpUpload, NamesACoreWithoutArgumentsCoreCore) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /cores\n", "core", {});
        upload.serve("core", "cores", "core.core", "/cores/core.core");
    });
}

TEST(CoredumpUpload, TakesTheNameOfASingleArgument) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\n", "core", {"my.core"});
        upload.serve("core", "a", "my.core", "/a/my.core");
    });
}

TEST(CoredumpUpload, PutsNothingBetweenUrlAndPath) {
    run_in_sandbox([] {
        // The path's first letters run into the number of the port, which is none then.
        ScriptedUpload upload("TargetPath = cores\n", "core");
        upload.expect_silent_failure();
        EXPECT_FALSE(upload.control.has_caller(0));
        upload.start("TargetPath = cores\nTargetURL = " + upload.url() + "/\n", "core");
        upload.serve("core", "cores", "core.1234", "cores/core.1234");
    });
}

TEST(CoredumpUpload, WritesNullForAPathThatIsNotConfigured) {
    run_in_sandbox([] {
        ScriptedUpload upload("", "core");
        upload.expect_silent_failure();
        upload.start("TargetURL = " + upload.url() + "/\n", "core");
        upload.serve("core", "(null)", "core.1234", "(null)/core.1234");
    });
}

TEST(CoredumpUpload, StoresAnEmptyCore) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\n", "");
        upload.serve("", "a", "core.1234", "/a/core.1234");
    });
}

TEST(CoredumpUpload, WorksAsTheKernelStartsIt) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\n", "core", UNLIMITED, start_as_the_kernel_does);
        Connection client = upload.log_in();
        const std::string fds = "/proc/" + std::to_string(upload.run->pid()) + "/fd/";
        EXPECT_EQ("/dev/null", std::filesystem::read_symlink(fds + "1"));
        EXPECT_EQ("/dev/null", std::filesystem::read_symlink(fds + "2"));
        Connection sender = upload.take_sender(client, "a", "core.1234");
        EXPECT_EQ("core", sender.take_all());
        upload.finish(client, "/a/core.1234");
        upload.run->expect_end(0);
    });
}

TEST(CoredumpUpload, TakesATimeoutThatMakesNoSenseForNone) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\nTimeout = 99999999999999999999\n", "core");
        upload.serve("core", "a", "core.1234", "/a/core.1234");
        for (const char *timeout : {"-1", "soon", ""}) {
            upload.start("TargetURL = " + upload.url() + "\nTargetPath = /a\nTimeout = " + timeout,
                         "core");
            upload.serve("core", "a", "core.1234", "/a/core.1234");
        }
    });
}

TEST(CoredumpUpload, LogsThatTheCoreIsTruncatedWhenTheTimeIsOver) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\nTimeout = 2\n", long_core());
        Connection client = upload.log_in();
        Connection sender = upload.take_sender(client, "a", "core.1234");
        EXPECT_EQ(10000u, sender.take(10000).size());
        // Then it takes no more.
        upload.run->expect_end(1);
        upload.expect_log({"coredump truncated."});
    });
}

TEST(CoredumpUpload, CountsTheTimeBeforeTheTransferAsWell) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\nTimeout = 1\n", "core");
        Connection client = upload.control.take_caller();
        // Nobody greets.
        upload.run->expect_end(1);
        upload.expect_log({"coredump truncated."});
        EXPECT_EQ(0, upload.run->taken());
    });
}

TEST(CoredumpUpload, FailsSilentlyWithoutAServer) {
    run_in_sandbox([] {
        CoreDevice device;
        std::string port = TcpListener().port();
        device.configure("CoreHandler = FTP\n[CoreHandlerFtp]\nTargetURL = ftp://127.0.0.1:" +
                         port + "\nTargetPath = /a\n");
        HandlerRun run("core", UNLIMITED);
        run.expect_end(1);
        EXPECT_EQ(0, run.taken());
        EXPECT_TRUE(device.log.read_lines().empty());
    });
}

TEST(CoredumpUpload, FailsSilentlyWhenTheServerRefusesTheLogin) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\n", "core");
        Connection client = upload.control.take_caller();
        client.say("220 ready\r\n");
        upload.answer(client, "USER anonymous", "331 password");
        upload.answer(client, "PASS ftp@example.com", "530 no");
        upload.expect_silent_failure();
        EXPECT_EQ(0, upload.run->taken());
    });
}

TEST(CoredumpUpload, FailsSilentlyWhenTheServerRefusesTheFile) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\n", "core");
        Connection client = upload.log_in();
        Connection sender = upload.take_sender(client, "a", "core.1234", "550 no");
        upload.answer(client, "QUIT", "221 bye");
        client.hang_up();
        upload.expect_silent_failure();
        EXPECT_EQ("", sender.take_all());
    });
}

TEST(CoredumpUpload, FailsSilentlyWhenTheServerHangsUpInTheMiddle) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\n", long_core());
        Connection client = upload.log_in();
        Connection sender = upload.take_sender(client, "a", "core.1234");
        EXPECT_EQ(10000u, sender.take(10000).size());
        sender.hang_up();
        client.hang_up();
        upload.expect_silent_failure();
    });
}

TEST(CoredumpUpload, FailsSilentlyWhenTheServerDoesNotKnowTheStoredFile) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\n", "core");
        Connection client = upload.log_in();
        Connection sender = upload.take_sender(client, "a", "core.1234");
        EXPECT_EQ("core", sender.take_all());
        upload.finish(client, "/a/core.1234", "550 no such file");
        upload.expect_silent_failure();
    });
}

TEST(CoredumpUpload, FailsSilentlyWhenTheCoreCannotBeRead) {
    run_in_sandbox([] {
        ScriptedUpload upload("TargetPath = /a\n", "core", UNLIMITED, [] {
            // A folder.
            dup2(open("/", O_RDONLY), STDIN_FILENO);
        });
        Connection client = upload.log_in();
        Connection sender = upload.take_sender(client, "a", "core.1234");
        EXPECT_EQ("", sender.take_all());
        // It does not wait to hear that the core is stored.
        EXPECT_EQ("", client.take_all());
        upload.expect_silent_failure();
    });
}

TEST(CoredumpUpload, FailsSilentlyWithoutLibcurl) {
    run_in_sandbox([] {
        const std::string library = libcurl_path();
        ASSERT_NE("", library);
        TempDir dir;
        sandbox_bind(dir.file("empty", ""), library);
        ScriptedUpload upload("TargetPath = /a\n", "core");
        upload.expect_silent_failure();
        EXPECT_FALSE(upload.control.has_caller(0));
        EXPECT_EQ(0, upload.run->taken());
    });
}

TEST(CoredumpUpload, ReachesARealServerByteForByte) {
    if (run_program({"/bin/sh", "-c", "/usr/bin/python3 -c 'import pyftpdlib'"}).exit_status != 0)
        GTEST_SKIP() << "no FTP server on this machine (python3-pyftpdlib)";
    run_in_sandbox([] {
        CoreDevice device;
        TempDir dir;
        ASSERT_TRUE(std::filesystem::create_directory(dir / "cores"));
        const std::string port = TcpListener().port();
        Background server({"/usr/bin/python3", "-m", "pyftpdlib", "-w", "-i", "127.0.0.1", "-p",
                           port, "-d", dir.path(), "-u", "device", "-P", "secret"});
        ASSERT_TRUE(wait_until([&] {
            return run_program({"/bin/sh", "-c", "ss -ltn | grep -q 127.0.0.1:" + port})
                       .exit_status == 0;
        }));
        device.configure(
            "CoreHandler = FTP\n[CoreHandlerFtp]\nTimeout = 60\nTargetPath = /cores\n"
            "TargetURL = ftp://device:secret@127.0.0.1:" +
            port + "\n");
        const std::string core = made_up_core((5 << 20) + 12345);
        HandlerRun run(core, UNLIMITED);
        run.expect_end(0);
        EXPECT_TRUE(core == read_whole_file(dir / "cores/core.1234"));
        EXPECT_TRUE(device.log.read_lines().empty());
        // Where the path of the transfer and that of the renaming differ, the file is there as
        // well, but its name is not what the server was asked for.
        device.configure(
            "CoreHandler = FTP\n[CoreHandlerFtp]\nTargetPath = cores\n"
            "TargetURL = ftp://device:secret@127.0.0.1:" +
            port + "/\n");
        HandlerRun relative("core", {});
        relative.expect_end(1);
        EXPECT_EQ("core", read_whole_file(dir / "cores/core.core"));
    });
}
