#!/usr/bin/env bash
# Checks that the library exports its entry points, globals and natives under
# their plain names, and its foundation classes and helpers.
# Usage: check_exports.sh path/to/libtbjava.so
set -u
library=$1
plain=$(nm -D --defined-only "$library" | awk '{print $3}')
demangled=$(nm -DC --defined-only "$library" | cut -d' ' -f3-)
missing=0

expect_plain() {
  for name in "$@"; do
    grep -qx -- "$name" <<<"$plain" || { echo "missing plain symbol: $name"; missing=1; }
  done
}
expect_demangled() {
  for name in "$@"; do
    grep -qF -- "$name" <<<"$demangled" || { echo "missing symbol: $name"; missing=1; }
  done
}

expect_plain TbInitJava TbFreeJava TbDetachThread TbsCommand TbReplaceService TbRunMethod \
  _Z9TbsRenderPvPKc \
  TbGetLastError TbGetRenderResponse TbSetMessageHandler TbGetVersion TbCheckService TbDumpThreads \
  TbGetServiceStats TbFreeServiceStats TbResetServiceStats \
  jvm hJvm CreateJavaVM TolbryDirHere ThreadList ProtectAttach EnvList \
  ProtectTempFile TempFileIndex

command_natives="GetCommandHandle SetError Command GetResult GetSessionId GetClass GetCommand
  GetInContainer GetOutContainer GetLanguage GetMachineName GetMachineUser GetError
  GetNumParameters GetParameterName GetSource IsCommand ParameterExist GetParameter AddHttpHeader"
interface_natives="GetCommandHandle SetError SetErrorEx Command GetResult GetSessionId GetService
  GetClass GetCommand GetInContainer GetOutContainer GetLanguage GetError GetNumParameters
  GetSource ParameterExist GetParameter GetParameterName"
count=0
for name in $command_natives; do
  expect_plain "Java_com_ardenwick_tolbry_tbcmd_Int_1$name" "Java_tbcmd_Int_1$name"
  count=$((count + 2))
done
for name in $interface_natives; do
  expect_plain "Java_com_ardenwick_tolbry_tbsint_Int_1$name" "Java_tbsint_Int_1$name"
  count=$((count + 2))
done
[ "$count" -eq 76 ] || { echo "expected 76 native names, listed $count"; missing=1; }

expect_demangled \
  "TbTask::SignalManagementInitialized" "TbTask::ProtectUnixSignalFunc" \
  "TbMutex::Lock()" "TbMutex::Unlock()" "vtable for TbObject" \
  "TbEvent::Lock(int)" "TbEvent::Signal(int)" "TbSemaphore::Set(int)" \
  "TbTask::Run(bool, bool)" "TbTask::Kill()" "TbMsg::IsExpired()" \
  "TbLog::WriteMessage(" "Tbfopen(char const*, char const*)" \
  "MakeUpper(" "MakeLower(" "CleanString(char*)" "CleanString(std::" "AddDirSuffix(" \
  "RemoveDirSuffix(" "SetDirName(" "FileList(" "GetNoCaseRealFileName(" "MyLoadLibrary(" \
  "MyGetLibFunction(" "MyFreeLibrary(" \
  "strlwr(char*)" "strupr(char*)" "strstrnocase(" "strcmpnocase(" "AddEndLine(" \
  "RemoveFirstAndEndBlanks(" "RemoveDoubleQuotes(" "EncodeStringForXML(" "ArrangeDate(" \
  "FileExist(" "DirExist(" "DirList(" "IsDirEmpty(" "CreateDir(" "RemoveDir(" "RemoveFile(" \
  "RemoveFiles(" "GetFirstFileDir" "CompareWorkDir(" \
  "CopyFileEx(char const*" "CopyFileEx(_IO_FILE*" "AppendFileEx(" "GetTemporaryFile(" \
  "freadline(" "GetFromProfile(" "ExecPrgm(char const*, int*, int)" "GetAllocatedMemory()" \
  "TbJavaThreadList::GetThreadTbIntPtr(void*)" "TbJavaThreadList::FreeThreadTbIntPtr(bool)" \
  "TbJavaThreadList::RemoveAll()" "MyAttachCurrentThread(JNIEnv_**)" "MyDetachCurrentThread()" \
  "TbJavaEnv::LoadClass(" "TbJavaEnv::UnLoadClass()" "TbJavaEnv::RunMethod(" \
  "TbJavaEnv::DoRender(TbRendererInt*)" "TbJavaEnvList::GetJavaEnv(" "TbJavaEnvList::AddJavaEnv(" \
  "TbJavaEnvList::RemoveJavaEnv(" "TbJavaEnvList::RemoveAll()" "ParseMethodName(" \
  "TbInitService(" "TbExitService(" "TbCommand(" "TbRender(TbRendererInt*"

if [ "$missing" -ne 0 ]; then
  echo "FAILED: symbols missing from $library"
  exit 1
fi
echo "all expected symbols exported"
