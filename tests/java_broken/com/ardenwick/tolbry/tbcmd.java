package com.ardenwick.tolbry;

/** A command interface class that lacks Int_AddHttpHeader, so its natives cannot be registered. */
public final class tbcmd {
  private tbcmd() {}
  public static native long Int_GetCommandHandle();
  public static native void Int_SetError(long handle, String text, int code, String detail);
  public static native boolean Int_Command(long handle, String line);
  public static native String Int_GetResult(long handle);
  public static native String Int_GetSessionId(long handle);
  public static native String Int_GetClass(long handle);
  public static native String Int_GetCommand(long handle);
  public static native String Int_GetInContainer(long handle);
  public static native String Int_GetOutContainer(long handle);
  public static native String Int_GetLanguage(long handle);
  public static native String Int_GetMachineName(long handle);
  public static native String Int_GetMachineUser(long handle);
  public static native String Int_GetError(long handle, String name);
  public static native int Int_GetNumParameters(long handle);
  public static native String Int_GetParameterName(long handle, int index);
  public static native String Int_GetSource(long handle);
  public static native boolean Int_IsCommand(long handle, String cls, String cmd, String source);
  public static native boolean Int_ParameterExist(long handle, String name);
  public static native String Int_GetParameter(long handle, String name);
}
