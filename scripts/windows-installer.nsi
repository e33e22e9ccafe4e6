; The per-user installer of the launcher, built by scripts/windows-build.sh with makensis.
; Installs the folder operators ship into %LOCALAPPDATA%\Programs\<game> (or a folder the player
; picks) without administrator rights, with a Start-menu shortcut, an optional desktop shortcut
; and an entry in Installed apps. Silent with /S (and /D=FOLDER to choose the folder).
; Defines given by the build: GAME_NAME, PUBLISHER, VERSION, SOURCE_DIR, SHIPPED_FILES (the
; Delete and RMDir lines for what SOURCE_DIR holds), ICON, OUTPUT, VERSION and VERSION4 (its four
; numbers); SIGN, when set, the command that signs a file given as its last argument, for the
; uninstaller the installer writes.
; A 64-bit installer, as the launcher is.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PUBLISHER} ${GAME_NAME}"
!define LAUNCHER "brennoch-launcher.exe"

!ifdef SIGN
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

Name "${GAME_NAME}"
OutFile "${OUTPUT}"
InstallDir "$LOCALAPPDATA\Programs\${GAME_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${LAUNCHER}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString DESKTOP_SHORTCUT ${LANG_ENGLISH} "Desktop shortcut"
LangString DESKTOP_SHORTCUT ${LANG_PORTUGUESEBR} "Atalho na área de trabalho"
LangString DESKTOP_SHORTCUT ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString LAUNCHER_RUNNING ${LANG_ENGLISH} "Close the launcher and the game, then try again."
LangString LAUNCHER_RUNNING ${LANG_PORTUGUESEBR} "Feche o launcher e o jogo e tente novamente."
LangString LAUNCHER_RUNNING ${LANG_SIMPCHINESE} "请关闭启动器和游戏，然后重试。"
LangString KEEP_OR_REMOVE ${LANG_ENGLISH} "$INSTDIR still holds files the launcher did not put there, such as saves or screenshots.$\r$\n$\r$\nRemove them too?"
LangString KEEP_OR_REMOVE ${LANG_PORTUGUESEBR} "$INSTDIR ainda contém arquivos que o launcher não colocou lá, como jogos salvos ou capturas de tela.$\r$\n$\r$\nRemovê-los também?"
LangString KEEP_OR_REMOVE ${LANG_SIMPCHINESE} "$INSTDIR 中仍有不是启动器放入的文件，例如存档或截图。$\r$\n$\r$\n也要删除它们吗？"

VIProductVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${GAME_NAME}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${GAME_NAME} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

Section "-Launcher"
  SetOutPath "$INSTDIR"
  File /r "${SOURCE_DIR}/*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${GAME_NAME}.lnk" "$INSTDIR\${LAUNCHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${GAME_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "$(DESKTOP_SHORTCUT)" desktop
  CreateShortcut "$DESKTOP\${GAME_NAME}.lnk" "$INSTDIR\${LAUNCHER}"
SectionEnd

Section "Uninstall"
  ; The launcher takes away what its updates put here, its records and the player's settings
  ; file; it refuses while a launcher runs, and then nothing is touched.
  ExecWait '"$INSTDIR\${LAUNCHER}" --uninstall' $0
  ${If} $0 == 3
    IfSilent +2
      MessageBox MB_OK|MB_ICONEXCLAMATION "$(LAUNCHER_RUNNING)"
    SetErrorLevel 3
    Abort
  ${EndIf}
  !include "${SHIPPED_FILES}"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${GAME_NAME}.lnk"
  Delete "$DESKTOP\${GAME_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  RMDir "$INSTDIR"
  ; What is left is the player's own: kept unless the player says otherwise.
  ${If} ${FileExists} "$INSTDIR\*.*"
    IfSilent done
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(KEEP_OR_REMOVE)" IDNO done
    RMDir /r "$INSTDIR"
  ${EndIf}
  done:
SectionEnd
