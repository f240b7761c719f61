# The fuzz targets, shared by the libFuzzer build (fuzz/CMakeLists.txt) and the corpus replay
# (tests/fuzz). Each name has a source fuzz/<name>_fuzz.cpp and a seed folder fuzz/corpus/<name>.
set(KWS_FUZZ_TARGETS json_text kwsproto service_descriptor config queue_document jwt ctree_xml
    http_request)
set(KWS_FUZZ_LIBS kws_asio_config libkorvel libctreexml libstorage libservice libkwsproto libconfig libcommon
    OpenSSL::Crypto)
