// Stands in for game.exe: records its arguments, working directory and inherited descriptors
// in "launch_record.txt" in its working directory, then ends; while "keep_running" exists there,
// it stays up until that file is removed, as a game the player is playing.
#include <cstdio>
#include <string>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    std::string record = "arguments:";
    for (int i = 1; i < argc; ++i)
        record += std::string(" [") + argv[i] + "]";
    char cwd[4096] = {};
    record += std::string("\ncwd: ") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\nfds:";
    if (DIR *fds = opendir("/proc/self/fd")) {
        const int own = dirfd(fds);
        while (const dirent *entry = readdir(fds)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && std::stoi(name) != own)
                record += " " + name;
        }
        closedir(fds);
    }
    record += "\n";
    if (FILE *out = std::fopen("launch_record.txt.tmp", "w")) {
        std::fputs(record.c_str(), out);
        std::fclose(out);
        std::rename("launch_record.txt.tmp", "launch_record.txt");
    }
    struct stat kept {};
    while (::stat("keep_running", &kept) == 0)
        ::usleep(20000);
    return 0;
}
