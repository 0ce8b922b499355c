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
; A running copy holds quillport.exe open: offer Retry or Cancel, never leave the old file behind.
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

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\quillport.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Run Quillport"
; A per-user install: no administrator rights and no restart, but a running copy must quit.
!define MUI_WELCOMEPAGE_TEXT "Setup will install Quillport ${VERSION} for your user account. It \
    needs no administrator rights.$\r$\n$\r$\nIf Quillport is running, quit it from its tray \
    menu before you continue.$\r$\n$\r$\n$_CLICK"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Quillport"
  SetOutPath "$INSTDIR"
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
