# Copies one of etcd's .proto files with the Go-only annotations taken out: the gogoproto and
# google.api imports, their file options and the HTTP gateway blocks. What stays is the plain
# proto3 that protoc needs for C++. Run as: cmake -DIN=<file> -DOUT=<file> -P StripProto.cmake
file(READ "${IN}" text)
string(REGEX REPLACE "import \"gogoproto/gogo.proto\";" "" text "${text}")
string(REGEX REPLACE "import \"google/api/annotations.proto\";" "" text "${text}")
string(REGEX REPLACE "option \\(gogoproto\\.[a-z_]+\\) = [a-z]+;" "" text "${text}")
# A gateway block nests at most one level (additional_bindings { ... }): inner blocks go first,
# then [^}]* spans exactly one outer block.
string(REGEX REPLACE "additional_bindings {[^}]*}" "" text "${text}")
string(REGEX REPLACE "option \\(google\\.api\\.http\\) = {[^}]*};" "" text "${text}")
# Field options such as [(gogoproto.nullable) = false]; none in 3.4's files, kept for later ones.
string(REGEX REPLACE "\\[\\(gogoproto\\.[a-z_]+\\) = [a-z]+\\]" "" text "${text}")
if(text MATCHES "gogoproto|google\\.api")
  message(FATAL_ERROR "${IN} still names an annotation after stripping")
endif()
file(WRITE "${OUT}" "${text}")
