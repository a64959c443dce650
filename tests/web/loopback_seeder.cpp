// Seeds two generated torrents on 127.0.0.1 for the browser tests: makes the
// files and the .torrents in the folder given, prints one JSON line (magnet
// link, .torrent path, content folder, hash, port, and the .torrent and
// content folder of a second torrent to upload), and seeds until standard
// input closes. With a second argument, the program's listening port, it
// dials the program every second: how the uploaded torrent, which names no
// tracker, finds it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/json.h"
#include "engine/torrent_fixture.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tvf_loopback_seeder FOLDER [PROGRAM-PORT]\n");
        return 2;
    }
    using namespace tvf::test;
    MadeTorrent t = makeTorrent(
        argv[1], "WebSample",
        {{"WebSample/part-one.bin", 300 * 1024}, {"WebSample/extra/part-two.bin", 120 * 1024}});
    // A second torrent: the page uploads its .torrent file.
    MadeTorrent upload = makeTorrent(std::string(argv[1]) + "/upload", "WebUpload",
                                     {{"WebUpload/WebUpload.bin", 64 * 1024}});
    Seeder seeder;
    seeder.seed(t);
    seeder.seed(upload);
    if (argc > 2) seeder.keepDialing(std::atoi(argv[2]));
    int port = seeder.port();
    std::string magnet = "magnet:?xt=urn:btih:" + t.hash + "&dn=" + t.name +
                         "&x.pe=127.0.0.1:" + std::to_string(port);
    tvf::Json line = {{"magnet", magnet},
                      {"torrent", t.torrentFile},
                      {"data", t.dataDir},
                      {"hash", t.hash},
                      {"port", port},
                      {"name", t.name},
                      {"upload", upload.torrentFile},
                      {"uploadData", upload.dataDir}};
    std::cout << line.dump() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
