#include "libcommon/sig_names.hpp"

#include <csignal>
#include <utility>
#include <vector>

namespace korvel {

const std::map<int, std::string>& SIG_NAMES() {
    static const std::map<int, std::string> table = [] {
        std::vector<std::pair<std::string, int>> names = {
#define KWS_SIG(n) {#n, n},
            KWS_SIG(SIGHUP) KWS_SIG(SIGINT) KWS_SIG(SIGQUIT) KWS_SIG(SIGILL) KWS_SIG(SIGTRAP) KWS_SIG(SIGABRT)
                KWS_SIG(SIGBUS) KWS_SIG(SIGFPE) KWS_SIG(SIGKILL) KWS_SIG(SIGUSR1) KWS_SIG(SIGSEGV)
                    KWS_SIG(SIGUSR2) KWS_SIG(SIGPIPE) KWS_SIG(SIGALRM) KWS_SIG(SIGTERM) KWS_SIG(SIGCHLD)
                        KWS_SIG(SIGCONT) KWS_SIG(SIGSTOP) KWS_SIG(SIGTSTP) KWS_SIG(SIGTTIN) KWS_SIG(SIGTTOU)
                            KWS_SIG(SIGURG) KWS_SIG(SIGXCPU) KWS_SIG(SIGXFSZ) KWS_SIG(SIGVTALRM)
                                KWS_SIG(SIGPROF) KWS_SIG(SIGWINCH) KWS_SIG(SIGIO) KWS_SIG(SIGSYS)
#ifdef SIGIOT
                                    KWS_SIG(SIGIOT)
#endif
#ifdef SIGPOLL
                                        KWS_SIG(SIGPOLL)
#endif
#ifdef SIGPWR
                                            KWS_SIG(SIGPWR)
#endif
#ifdef SIGSTKFLT
                                                KWS_SIG(SIGSTKFLT)
#endif
#ifdef SIGCLD
                                                    KWS_SIG(SIGCLD)
#endif
#undef KWS_SIG
        };
        names.emplace_back("SIGRTMIN", SIGRTMIN);
        names.emplace_back("SIGRTMAX", SIGRTMAX);
        std::map<int, std::string> t;
        for (auto& [name, num] : names) {
            auto it = t.find(num);
            if (it == t.end() || it->second < name) t[num] = name;
        }
        return t;
    }();
    return table;
}

std::string signal_name(int signo) {
    const auto& t = SIG_NAMES();
    auto it = t.find(signo);
    if (it != t.end()) return it->second;
    return "UNKNOWN(" + std::to_string(signo) + ")";
}

}  // namespace korvel
