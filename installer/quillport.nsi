; Per-user installer for Quillport: no administrator rights, everything under the user's profile.
;
;   makensis -DVERSION=0.7.0 -DPROGRAM_EXE=/path/quillport.exe -DOUTFILE=/path/setup.exe
;            [-DICON=/path/antenna.ico] [-DSIGN_SCRIPT=/path/sign-windows.sh] quillport.nsi

!ifndef VERSION | PROGRAM_EXE | OUTFILE
  !error "VERSION, PROGRAM_EXE and OUTFILE must be defined with -D"
!endif
!ifndef PUBLISHER
  !define PUBLISHER "Quillport"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillport"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

; The program is 64-bit only; a 64-bit installer also sees the same registry view it does.
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
SetCompressor /SOLID lzma

Name "Quillport"
OutFile "${OUTFILE}"
!ifdef SIGN_SCRIPT
  ; The uninstaller written into the installer is signed as the installer is.
  !uninstfinalize '"${SIGN_SCRIPT}" "%1"'
!endif
RequestExecutionLevel user
BrandingText "Quillport ${VERSION}"
InstallDir "$LOCALAPPDATA\Programs\Quillport"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
; A copy that cannot be replaced stops the installation: never leave the old file behind.
AllowSkipFiles off

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Quillport"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Quillport installer"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\quillport.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Run Quillport"
; A per-user install: no administrator rights and no restart; a running copy is quit and
; started again by Setup itself.
!define MUI_WELCOMEPAGE_TEXT "Setup will install Quillport ${VERSION} for your user account. It \
    needs no administrator rights.$\r$\n$\r$\nIf Quillport is running, Setup quits it and \
    starts it again when it is done; your settings are kept.$\r$\n$\r$\n$_CLICK"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW finishShow
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The running program's hidden tray window; WM_CLOSE to it is the tray menu's Quit.
!define TRAY_CLASS "QuillportTray"
!define TRAY_TITLE "Quillport Tray"
Var WasRunning

; A running copy (it usually is: it starts at login) is asked to quit as its tray menu's Quit
; does, so its settings are saved and its services stop, and waited for; it is started again
; once the new files are in place. The silent installer does the same without asking.
Function quitRunningCopy
  StrCpy $WasRunning 0
  FindWindow $0 "${TRAY_CLASS}" "${TRAY_TITLE}"
  StrCmp $0 0 done
  MessageBox MB_OKCANCEL|MB_ICONINFORMATION \
      "Quillport is running. Setup will quit it, update it and start it again." /SD IDOK IDOK quit
  Abort
  quit:
  StrCpy $WasRunning 1
  System::Call "user32::GetWindowThreadProcessId(p r0, *i .r1)"
  System::Call "kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2"  ; SYNCHRONIZE: to wait on it
  System::Call "user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)"
  System::Call "kernel32::WaitForSingleObject(p r2, i 30000) i .r3"
  System::Call "kernel32::CloseHandle(p r2)"
  done:
FunctionEnd

; A copy that did not quit holds quillport.exe open: say so, rather than the raw write error.
Function waitUntilReplaceable
  IfFileExists "$INSTDIR\quillport.exe" 0 done
  retry:
  ClearErrors
  FileOpen $0 "$INSTDIR\quillport.exe" a
  IfErrors 0 close
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Quillport is running. Quit it from its tray menu, then click Retry." \
      /SD IDCANCEL IDRETRY retry
  Abort
  close:
  FileClose $0
  done:
FunctionEnd

; Started again by the section: the finish page does not offer a second copy.
Function finishShow
  StrCmp $WasRunning 1 0 done
  SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
  ShowWindow $mui.FinishPage.Run ${SW_HIDE}
  done:
FunctionEnd

Section "Quillport"
  SetOutPath "$INSTDIR"
  Call quitRunningCopy
  Call waitUntilReplaceable
  File "/oname=quillport.exe" "${PROGRAM_EXE}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Quillport.lnk" "$INSTDIR\quillport.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Quillport"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillport.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  StrCmp $WasRunning 1 0 +2
  Exec '"$INSTDIR\quillport.exe"'
SectionEnd

; The settings folder (%APPDATA%\Quillport: configuration and certificates) is kept on purpose.
Section "Uninstall"
  ; A running copy keeps its exe: stop before anything else is removed.
  retry:
  ClearErrors
  Delete "$INSTDIR\quillport.exe"
  IfErrors 0 removed
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Quillport is running. Quit it from its tray menu, then click Retry." \
      /SD IDCANCEL IDRETRY retry
  Abort
  removed:
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Quillport.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegValue HKCU "${RUN_KEY}" "Quillport"
SectionEnd
