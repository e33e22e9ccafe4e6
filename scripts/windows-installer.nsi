; The per-user installer of the launcher, built by scripts/windows-build.sh with makensis.
; Installs the folder operators ship into %LOCALAPPDATA%\Programs\<game> (or a folder the player
; picks) without administrator rights, with a Start-menu shortcut, an optional desktop shortcut
; and an entry in Installed apps. Silent with /S (and /D=FOLDER, last, to choose the folder).
; Defines given by the build: GAME_NAME, PUBLISHER, VERSION, SOURCE_DIR, SHIPPED_FILES (a
; SHIPPED_FILE line for each file SOURCE_DIR holds, then a SHIPPED_FOLDER line for each of its
; folders, deepest first), ICON, ASSETS (the folder of the installer's pictures), OUTPUT, VERSION
; and VERSION4 (its four numbers); SIGN, when set, the command that signs a file given as its last
; argument, for the uninstaller it writes.
;
; The installer owns only its own folder: a chosen folder that already holds other files gets a
; subfolder named after the game, and the uninstaller offers to remove what is left only in a
; folder the installer created. A folder an uninstall kept for the player's files holds the marker
; KEPT_MARKER: it is this game's folder, which the installer uses again as it is. Each install in its own folder has its own entry in Installed
; apps ("<publisher> <game>", then "<publisher> <game> (2)", ...), found by its InstallLocation.
;
; Exit codes, of the installer and of uninstall.exe run with _?=FOLDER (without it, uninstall.exe
; copies itself to the temporary folder, starts the copy and returns 0 at once):
;   0 done, 1 cancelled by the player, 2 stopped by an error, 3 the launcher or the game runs
;   (silent: still after WAIT_SECONDS; nothing was changed), 4 the folder is refused (a /D= that
;   is not a full path, or a subfolder that already holds other files), 5 the uninstall left
;   game files a program still holds, named in its box (the entry and the launcher stay; run it
;   again). A file of the launcher's own still held once the game's are gone is named and removed
;   at the player's next sign-in, and the uninstall ends with 0.
; A 64-bit installer, as the launcher is.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
; A file that cannot be written is retried or stops the install, never skipped: a silent install
; never ends as done with files left unreplaced.
AllowSkipFiles off

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_ROOT "Software\Microsoft\Windows\CurrentVersion\Uninstall"
!define ENTRY_KEY "${PUBLISHER} ${GAME_NAME}"
!define LAUNCHER "brennoch-launcher.exe"
!define LAUNCHER_NAME "${GAME_NAME} Launcher"
; launcher_config's GAME_EXECUTABLE, and the name of the launcher's single-instance mutex.
!define GAME "game.exe"
!define INSTANCE_MUTEX "Local\Kestrovar_GameLauncher"
; How long a silent install or uninstall waits for the launcher and the game to be closed.
!define WAIT_SECONDS 30
; The marker an uninstall leaves in a folder it kept because of the player's files, the journal of
; the files the launcher moved aside and the end of their names (install/aside_files).
!define KEPT_MARKER ".launcher_kept"
!define ASIDE_JOURNAL ".launcher_aside"
!define ASIDE_SUFFIX ".launcher_old"
!define RUN_ONCE "Software\Microsoft\Windows\CurrentVersion\RunOnce"

!ifdef SIGN
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

Name "${GAME_NAME}"
OutFile "${OUTPUT}"
InstallDir "$LOCALAPPDATA\Programs\${GAME_NAME}"
BrandingText "${PUBLISHER}"

; This install's entry below UNINSTALL_ROOT, and its DisplayName (the shortcuts' name too).
Var ENTRY
Var ENTRY_NAME
; "1" when the player chose to upgrade the install the installer found.
Var UPGRADE
; The uninstaller's: the launcher's files a program still holds, one a line, and the script that
; removes them at the next sign-in (its path, and its handle once opened).
Var HELD
Var SCRIPT_PATH
Var SCRIPT

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_CUSTOMFUNCTION_GUIINIT buttons_apart
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_COMPONENTSPAGE_CHECKBITMAP "${ASSETS}\installer_checks.bmp"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${ASSETS}\installer_finish.bmp"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${LAUNCHER}"
!define MUI_PAGE_CUSTOMFUNCTION_PRE skip_when_upgrading
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE folder_chosen
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_CUSTOMFUNCTION_SHOW scale_the_checks
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_SHOW scale_the_finish_picture
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString DESKTOP_SHORTCUT ${LANG_ENGLISH} "Desktop shortcut"
LangString DESKTOP_SHORTCUT ${LANG_PORTUGUESEBR} "Atalho na área de trabalho"
LangString DESKTOP_SHORTCUT ${LANG_SIMPCHINESE} "桌面快捷方式"
; $0: what runs.
LangString STILL_RUNNING ${LANG_ENGLISH} "$0 is running.$\r$\n$\r$\nClose it, then choose Retry."
LangString STILL_RUNNING ${LANG_PORTUGUESEBR} "$0 está em execução.$\r$\n$\r$\nFeche-o e escolha Repetir."
LangString STILL_RUNNING ${LANG_SIMPCHINESE} "$0 正在运行。$\r$\n$\r$\n请将其关闭，然后选择“重试”。"
; $0: the file.
LangString ^FileError_NoIgnore ${LANG_ENGLISH} "$0 cannot be replaced: a program has it open (the launcher, the game or a virus scan).$\r$\n$\r$\nClose that program, then choose Retry, or choose Cancel to stop."
LangString ^FileError_NoIgnore ${LANG_PORTUGUESEBR} "$0 não pode ser substituído: um programa o mantém aberto (o launcher, o jogo ou um antivírus).$\r$\n$\r$\nFeche esse programa e escolha Repetir, ou escolha Cancelar para parar."
LangString ^FileError_NoIgnore ${LANG_SIMPCHINESE} "无法替换 $0：有程序正在使用它（启动器、游戏或病毒扫描）。$\r$\n$\r$\n请关闭该程序，然后选择“重试”，或选择“取消”以停止。"
; $0: the folder of the install found.
LangString ALREADY_INSTALLED ${LANG_ENGLISH} "${GAME_NAME} is already installed in $0.$\r$\n$\r$\nYes: upgrade that install.$\r$\nNo: install another copy in another folder."
LangString ALREADY_INSTALLED ${LANG_PORTUGUESEBR} "${GAME_NAME} já está instalado em $0.$\r$\n$\r$\nSim: atualizar essa instalação.$\r$\nNão: instalar outra cópia em outra pasta."
LangString ALREADY_INSTALLED ${LANG_SIMPCHINESE} "${GAME_NAME} 已安装在 $0。$\r$\n$\r$\n是：升级该安装。$\r$\n否：在另一个文件夹中再安装一份。"
; $R0: the folder chosen, $R1: the subfolder used.
LangString SUBFOLDER_USED ${LANG_ENGLISH} "$R0 already holds other files, so ${GAME_NAME} gets a folder of its own in it:$\r$\n$\r$\n$R1"
LangString SUBFOLDER_USED ${LANG_PORTUGUESEBR} "$R0 já contém outros arquivos; por isso o ${GAME_NAME} terá uma pasta própria dentro dela:$\r$\n$\r$\n$R1"
LangString SUBFOLDER_USED ${LANG_SIMPCHINESE} "$R0 中已有其他文件，因此 ${GAME_NAME} 将安装到其中单独的文件夹：$\r$\n$\r$\n$R1"
LangString FOLDER_TAKEN ${LANG_ENGLISH} "$R1 already holds files that are not ${GAME_NAME}'s. Choose another folder."
LangString FOLDER_TAKEN ${LANG_PORTUGUESEBR} "$R1 já contém arquivos que não são do ${GAME_NAME}. Escolha outra pasta."
LangString FOLDER_TAKEN ${LANG_SIMPCHINESE} "$R1 中已有不属于 ${GAME_NAME} 的文件。请选择其他文件夹。"
; $R0: what followed /D=.
LangString BAD_FOLDER_ARGUMENT ${LANG_ENGLISH} "/D= must give a full path, last on the command line, such as /D=C:\Games\${GAME_NAME}, not: $R0"
LangString BAD_FOLDER_ARGUMENT ${LANG_PORTUGUESEBR} "/D= deve indicar um caminho completo, por último na linha de comando, como /D=C:\Games\${GAME_NAME}, e não: $R0"
LangString BAD_FOLDER_ARGUMENT ${LANG_SIMPCHINESE} "/D= 必须给出完整路径，并放在命令行最后，例如 /D=C:\Games\${GAME_NAME}，而不是：$R0"
; $2: the files, one a line.
LangString NOT_ALL_REMOVED ${LANG_ENGLISH} "Some of ${GAME_NAME}'s files could not be removed: a program still has them open.$\r$\n$\r$\n$2$\r$\nClose it and uninstall again."
LangString NOT_ALL_REMOVED ${LANG_PORTUGUESEBR} "Alguns arquivos do ${GAME_NAME} não puderam ser removidos: um programa ainda os mantém abertos.$\r$\n$\r$\n$2$\r$\nFeche-o e desinstale novamente."
LangString NOT_ALL_REMOVED ${LANG_SIMPCHINESE} "${GAME_NAME} 的部分文件无法删除：仍有程序在使用它们。$\r$\n$\r$\n$2$\r$\n请关闭该程序，然后再次卸载。"
LangString HELD_UNTIL_SIGN_IN ${LANG_ENGLISH} "${GAME_NAME} is uninstalled. A program still has these files of its launcher open; they will be removed the next time you sign in to Windows:$\r$\n$\r$\n$HELD"
LangString HELD_UNTIL_SIGN_IN ${LANG_PORTUGUESEBR} "O ${GAME_NAME} foi desinstalado. Um programa ainda mantém abertos estes arquivos do launcher; eles serão removidos na próxima vez que você entrar no Windows:$\r$\n$\r$\n$HELD"
LangString HELD_UNTIL_SIGN_IN ${LANG_SIMPCHINESE} "${GAME_NAME} 已卸载。仍有程序在使用启动器的以下文件；它们将在你下次登录 Windows 时删除：$\r$\n$\r$\n$HELD"
LangString KEEP_OR_REMOVE ${LANG_ENGLISH} "$INSTDIR still holds files the launcher did not put there, such as saves or screenshots.$\r$\n$\r$\nRemove them too?"
LangString KEEP_OR_REMOVE ${LANG_PORTUGUESEBR} "$INSTDIR ainda contém arquivos que o launcher não colocou lá, como jogos salvos ou capturas de tela.$\r$\n$\r$\nRemovê-los também?"
LangString KEEP_OR_REMOVE ${LANG_SIMPCHINESE} "$INSTDIR 中仍有不是启动器放入的文件，例如存档或截图。$\r$\n$\r$\n也要删除它们吗？"

VIProductVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${GAME_NAME}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${GAME_NAME} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

; What both the installer and the uninstaller need; PREFIX is "" or "un.".
!macro SHARED_FUNCTIONS PREFIX
  ; Sets $ENTRY and $ENTRY_NAME to the entry whose InstallLocation is $INSTDIR, both "" when
  ; there is none.
  Function ${PREFIX}find_entry
    Push $0
    Push $1
    Push $2
    StrCpy $ENTRY ""
    StrCpy $ENTRY_NAME ""
    StrCpy $0 0
    ${Do}
      EnumRegKey $1 HKCU "${UNINSTALL_ROOT}" $0
      ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
      IntOp $0 $0 + 1
      Push $1
      Call ${PREFIX}is_entry_key
      Pop $2
      ${If} $2 == 1
        ReadRegStr $2 HKCU "${UNINSTALL_ROOT}\$1" "InstallLocation"
        ${If} $2 == $INSTDIR
          StrCpy $ENTRY $1
          ReadRegStr $ENTRY_NAME HKCU "${UNINSTALL_ROOT}\$1" "DisplayName"
          ${ExitDo}
        ${EndIf}
      ${EndIf}
    ${Loop}
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd

  ; Replaces the key name on the stack by 1 when the installer writes such entries, else 0.
  Function ${PREFIX}is_entry_key
    Exch $0
    Push $1
    ${If} $0 == "${ENTRY_KEY}"
      StrCpy $0 1
    ${Else}
      StrLen $1 "${ENTRY_KEY} ("
      StrCpy $0 $0 $1
      ${If} $0 == "${ENTRY_KEY} ("
        StrCpy $0 1
      ${Else}
        StrCpy $0 0
      ${EndIf}
    ${EndIf}
    Pop $1
    Exch $0
  FunctionEnd

  ; Replaces the path on the stack by 1 when another program holds that file open (a running
  ; program's own executable is held by Windows), else 0.
  Function ${PREFIX}is_held
    Exch $0
    Push $1
    Push $2
    ${If} ${FileExists} $0
      ; GENERIC_WRITE, no sharing, OPEN_EXISTING: changes nothing in the file.
      System::Call 'kernel32::CreateFileW(w r0, i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p .r1 ?e'
      Pop $2
      ${If} $1 P= -1
        ; ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION
        ${If} $2 = 32
        ${OrIf} $2 = 33
          StrCpy $0 1
        ${Else}
          StrCpy $0 0
        ${EndIf}
      ${Else}
        System::Call 'kernel32::CloseHandle(p r1)'
        StrCpy $0 0
      ${EndIf}
    ${Else}
      StrCpy $0 0
    ${EndIf}
    Pop $2
    Pop $1
    Exch $0
  FunctionEnd

  ; Sets $0 to the name of what keeps this install busy: the launcher (any copy: they share
  ; one mutex), the game of this folder; "" when nothing does.
  Function ${PREFIX}what_runs
    Push $1
    StrCpy $0 ""
    ; SYNCHRONIZE
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r1'
    ${If} $1 P<> 0
      System::Call 'kernel32::CloseHandle(p r1)'
      StrCpy $0 "${LAUNCHER_NAME}"
    ${Else}
      Push "$INSTDIR\${GAME}"
      Call ${PREFIX}is_held
      Pop $1
      ${If} $1 == 1
        StrCpy $0 "${GAME_NAME}"
      ${Else}
        Push "$INSTDIR\${LAUNCHER}"
        Call ${PREFIX}is_held
        Pop $1
        ${IfThen} $1 == 1 ${|} StrCpy $0 "${LAUNCHER_NAME}" ${|}
      ${EndIf}
    ${EndIf}
    Pop $1
  FunctionEnd

  ; Returns once nothing runs that what_blocks names. Interactive: asks the player to close it,
  ; naming it, with Retry and Cancel; silent: waits up to WAIT_SECONDS. Cancelled or waited
  ; out: exit code 3, and the section stops before it changes anything.
  Function ${PREFIX}wait_until_nothing_runs
    Push $0
    Push $1
    StrCpy $1 0
    ${Do}
      Call ${PREFIX}what_blocks
      ${IfThen} $0 == "" ${|} ${ExitDo} ${|}
      ${If} ${Silent}
        ${If} $1 >= ${WAIT_SECONDS}
          DetailPrint "$0 is running."
          SetErrorLevel 3
          Abort
        ${EndIf}
        IntOp $1 $1 + 1
        Sleep 1000
      ${Else}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(STILL_RUNNING)" IDRETRY +3
          SetErrorLevel 3
          Abort
      ${EndIf}
    ${Loop}
    Pop $1
    Pop $0
  FunctionEnd
!macroend
!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

; Sets $0 to the folder of the first registered install that is still there, else "".
Function first_registered
  Push $1
  Push $2
  StrCpy $1 0
  ${Do}
    EnumRegKey $0 HKCU "${UNINSTALL_ROOT}" $1
    ${IfThen} $0 == "" ${|} ${ExitDo} ${|}
    IntOp $1 $1 + 1
    Push $0
    Call is_entry_key
    Pop $2
    ${If} $2 == 1
      ReadRegStr $0 HKCU "${UNINSTALL_ROOT}\$0" "InstallLocation"
      ${If} $0 != ""
      ${AndIf} ${FileExists} "$0\${LAUNCHER}"
        ${ExitDo}
      ${EndIf}
    ${EndIf}
    StrCpy $0 ""
  ${Loop}
  Pop $2
  Pop $1
FunctionEnd

; Sets $ENTRY and $ENTRY_NAME for a new install: the first entry name not in use by an install
; that is still there.
Function new_entry
  Push $0
  Push $1
  StrCpy $0 1
  ${Do}
    ${If} $0 = 1
      StrCpy $ENTRY "${ENTRY_KEY}"
      StrCpy $ENTRY_NAME "${GAME_NAME}"
    ${Else}
      StrCpy $ENTRY "${ENTRY_KEY} ($0)"
      StrCpy $ENTRY_NAME "${GAME_NAME} ($0)"
    ${EndIf}
    ReadRegStr $1 HKCU "${UNINSTALL_ROOT}\$ENTRY" "InstallLocation"
    ${If} $1 == ""
    ${OrIfNot} ${FileExists} "$1\${LAUNCHER}"
      ; An entry whose folder is gone is stale: this install takes it over.
      DeleteRegKey HKCU "${UNINSTALL_ROOT}\$ENTRY"
      ${ExitDo}
    ${EndIf}
    IntOp $0 $0 + 1
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd

; Applies the folder rule to $INSTDIR (the folder chosen, kept in $R0): an empty or missing
; folder, one that holds the launcher, or one an uninstall of the game kept (KEPT_MARKER, with or
; without the player's files) is used as it is; any other gets the game's subfolder, which must
; itself be empty, missing, an install or a kept folder. Sets $R1 to the folder used and $R2 to
; "same", "subfolder" or "taken" (then $INSTDIR is left unchanged).
Function place_in_folder
  Push $0
  StrCpy $R0 $INSTDIR
  StrCpy $R1 $INSTDIR
  StrCpy $R2 same
  ${DirState} "$R0" $0
  ${If} $0 = 1
  ${AndIfNot} ${FileExists} "$R0\${LAUNCHER}"
  ${AndIfNot} ${FileExists} "$R0\${KEPT_MARKER}"
    StrCpy $0 $R0 "" -1
    ${If} $0 == "\"
      StrCpy $R1 "$R0${GAME_NAME}"
    ${Else}
      StrCpy $R1 "$R0\${GAME_NAME}"
    ${EndIf}
    StrCpy $R2 subfolder
    ${DirState} "$R1" $0
    ${If} $0 = 1
    ${AndIfNot} ${FileExists} "$R1\${LAUNCHER}"
    ${AndIfNot} ${FileExists} "$R1\${KEPT_MARKER}"
      StrCpy $R2 taken
    ${Else}
      StrCpy $INSTDIR $R1
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

; Sets $R4 to how many folders above $INSTDIR are not there yet: the install makes them, and the
; uninstall removes them again while they are empty.
Function count_new_parents
  Push $0
  StrCpy $R4 0
  ${GetParent} "$INSTDIR" $0
  ${DoWhile} $0 != ""
    ${IfThen} ${FileExists} "$0\*.*" ${|} ${ExitDo} ${|}
    IntOp $R4 $R4 + 1
    ${GetParent} "$0" $0
  ${Loop}
  Pop $0
FunctionEnd

; Sets $0 to the screen's pixels per inch, which the pages are scaled by (96: 100 %).
Function screen_dpi
  Push $1
  System::Call 'user32::GetDC(p 0) p .r1'
  ; LOGPIXELSX
  System::Call 'gdi32::GetDeviceCaps(p r1, i 88) i .r0'
  System::Call 'user32::ReleaseDC(p 0, p r1)'
  ${IfThen} $0 < 96 ${|} StrCpy $0 96 ${|}
  Pop $1
FunctionEnd

; The wizard's Back button apart from Next by the gap between Next and Cancel, at every scale:
; NSIS's own layout lets the two touch.
Function buttons_apart
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  GetDlgItem $0 $HWNDPARENT 3
  System::Call '*(i, i, i, i) p .r1'
  GetDlgItem $2 $HWNDPARENT 2
  System::Call 'user32::GetWindowRect(p r2, p r1)'
  System::Call '*$1(i .r3)'
  GetDlgItem $2 $HWNDPARENT 1
  System::Call 'user32::GetWindowRect(p r2, p r1)'
  System::Call '*$1(i .r4, i, i .r5)'
  ; $3: the gap, $4: where Back's right edge goes.
  IntOp $3 $3 - $5
  IntOp $4 $4 - $3
  System::Call 'user32::GetWindowRect(p r0, p r1)'
  System::Call '*$1(i .r2, i .r5, i .r3)'
  IntOp $3 $3 - $2
  IntOp $4 $4 - $3
  System::Call '*$1(i r4, i r5)'
  System::Call 'user32::ScreenToClient(p $HWNDPARENT, p r1)'
  System::Call '*$1(i .r4, i .r5)'
  ; SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE
  System::Call 'user32::SetWindowPos(p r0, p 0, i r4, i r5, i 0, i 0, i 0x15)'
  System::Free $1
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The components page's boxes at the screen's scale: NSIS draws them 16 pixels wide at any.
Function scale_the_checks
  Push $0
  Push $1
  Push $2
  Push $3
  Call screen_dpi
  ${If} $0 > 96
    File "/oname=$PLUGINSDIR\installer_checks@2x.bmp" "${ASSETS}\installer_checks@2x.bmp"
    IntOp $1 $0 * 16
    IntOp $1 $1 / 96
    IntOp $2 $1 * 6
    ; IMAGE_BITMAP, LR_LOADFROMFILE: stretched to six boxes of the screen's size.
    System::Call 'user32::LoadImageW(p 0, w "$PLUGINSDIR\installer_checks@2x.bmp", i 0, i r2, i r1, i 0x10) p .r2'
    ; ILC_COLOR32 | ILC_MASK; magenta is transparent.
    System::Call 'comctl32::ImageList_Create(i r1, i r1, i 0x21, i 6, i 0) p .r3'
    System::Call 'comctl32::ImageList_AddMasked(p r3, p r2, i 0xFF00FF)'
    System::Call 'gdi32::DeleteObject(p r2)'
    ; TVM_SETIMAGELIST, TVSIL_STATE
    SendMessage $mui.ComponentsPage.Components 0x1109 2 $3
    ; TVM_GETITEMHEIGHT, TVM_SETITEMHEIGHT: a row as high as a box and its margin.
    SendMessage $mui.ComponentsPage.Components 0x111C 0 0 $2
    IntOp $1 $1 + 4
    ${IfThen} $2 < $1 ${|} SendMessage $mui.ComponentsPage.Components 0x111B $1 0 ${|}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; The finish page's picture drawn at twice the size for a screen scaled above 100 %.
Function scale_the_finish_picture
  Push $0
  Call screen_dpi
  ${If} $0 > 96
    File "/oname=$PLUGINSDIR\installer_finish@2x.bmp" "${ASSETS}\installer_finish@2x.bmp"
    ${NSD_FreeImage} $mui.FinishPage.Image.Bitmap
    ${NSD_SetStretchedImage} $mui.FinishPage.Image "$PLUGINSDIR\installer_finish@2x.bmp" $mui.FinishPage.Image.Bitmap
  ${EndIf}
  Pop $0
FunctionEnd

; NSIS takes /D= only unquoted (a quoted one it drops without a word, leaving the default
; folder): reads the command line as given, accepts /D="FOLDER" and "/D=FOLDER" too, and
; refuses a folder that is not a full path (exit code 4). Sets $R9 to 1 when /D= was given.
Function read_folder_argument
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $R9 0
  System::Call 'kernel32::GetCommandLineW() t .r0'
  ; The installer's own path first, quoted or not.
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $2 1
    ${Do}
      StrCpy $1 $0 1 $2
      IntOp $2 $2 + 1
      ${IfThen} $1 == '"' ${|} ${ExitDo} ${|}
      ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
    ${Loop}
  ${Else}
    StrCpy $2 0
    ${Do}
      StrCpy $1 $0 1 $2
      IntOp $2 $2 + 1
      ${IfThen} $1 == " " ${|} ${ExitDo} ${|}
      ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
    ${Loop}
  ${EndIf}
  StrCpy $0 $0 "" $2
  ; The first " /D=" or ' "/D=', as NSIS stops at the first.
  StrCpy $0 " $0"
  StrCpy $2 0
  StrCpy $3 ""
  ${Do}
    StrCpy $1 $0 4 $2
    ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
    ${If} $1 S== " /D="
      IntOp $2 $2 + 4
      StrCpy $3 plain
      ${ExitDo}
    ${EndIf}
    StrCpy $1 $0 5 $2
    ${If} $1 S== ' "/D='
      IntOp $2 $2 + 5
      StrCpy $3 quoted
      ${ExitDo}
    ${EndIf}
    IntOp $2 $2 + 1
  ${Loop}
  ${If} $3 != ""
    StrCpy $R9 1
    StrCpy $0 $0 "" $2
    ; Spaces after the last argument are not the folder's.
    ${Do}
      StrCpy $1 $0 1 -1
      ${IfThen} $1 != " " ${|} ${ExitDo} ${|}
      StrCpy $0 $0 -1
    ${Loop}
    StrCpy $R0 $0
    ${If} $3 == quoted
      StrCpy $1 $0 1 -1
      ${IfThen} $1 == '"' ${|} StrCpy $0 $0 -1 ${|}
    ${Else}
      StrCpy $1 $0 1
      StrCpy $2 $0 1 -1
      ${If} $1 == '"'
      ${AndIf} $2 == '"'
        StrCpy $0 $0 -1 1
      ${EndIf}
    ${EndIf}
    ; A full path: "X:\..." or "\\server\share\...", with no quote left in it.
    StrCpy $1 $0 2 1
    StrCpy $2 $0 2
    ${If} $1 != ":\"
    ${AndIf} $2 != "\\"
      StrCpy $3 bad
    ${EndIf}
    StrCpy $1 0
    ${Do}
      StrCpy $2 $0 1 $1
      ${IfThen} $2 == "" ${|} ${ExitDo} ${|}
      ${IfThen} $2 == '"' ${|} StrCpy $3 bad ${|}
      IntOp $1 $1 + 1
    ${Loop}
    ${If} $3 == bad
      MessageBox MB_OK|MB_ICONSTOP "$(BAD_FOLDER_ARGUMENT)" /SD IDOK
      SetErrorLevel 4
      Quit
    ${EndIf}
    ; Without a trailing backslash, as NSIS keeps $INSTDIR (a drive's root keeps its own).
    StrCpy $1 $0 1 -1
    StrLen $2 $0
    ${If} $1 == "\"
    ${AndIf} $2 > 3
      StrCpy $0 $0 -1
    ${EndIf}
    StrCpy $INSTDIR $0
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function .onInit
  StrCpy $UPGRADE 0
  Call read_folder_argument
  ${If} $R9 != 1
    Call first_registered
    ${If} $0 != ""
      ${If} ${Silent}
        StrCpy $INSTDIR $0
      ${Else}
        MessageBox MB_YESNOCANCEL|MB_ICONQUESTION "$(ALREADY_INSTALLED)" IDYES upgrade IDNO another
        Quit
        upgrade:
        StrCpy $INSTDIR $0
        StrCpy $UPGRADE 1
        Goto chosen
        another:
        ; A folder of its own to start from; the player may pick another.
        StrCpy $1 2
        ${Do}
          StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${GAME_NAME} ($1)"
          ${IfNotThen} ${FileExists} "$INSTDIR\*.*" ${|} ${ExitDo} ${|}
          IntOp $1 $1 + 1
        ${Loop}
        chosen:
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} ${Silent}
    Call place_in_folder
    ${If} $R2 == taken
      MessageBox MB_OK|MB_ICONSTOP "$(FOLDER_TAKEN)" /SD IDOK
      SetErrorLevel 4
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function skip_when_upgrading
  ${IfThen} $UPGRADE == 1 ${|} Abort ${|}
FunctionEnd

; The directory page's Next: the folder rule, said to the player before anything is written.
Function folder_chosen
  Call place_in_folder
  ${If} $R2 == taken
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(FOLDER_TAKEN)"
    Abort
  ${ElseIf} $R2 == subfolder
    MessageBox MB_OKCANCEL|MB_ICONINFORMATION "$(SUBFOLDER_USED)" IDOK +3
      StrCpy $INSTDIR $R0
      Abort
    ; The page takes $INSTDIR from its folder field once more as it closes: the subfolder goes
    ; into the field too.
    FindWindow $0 "#32770" "" $HWNDPARENT
    GetDlgItem $0 $0 1019
    SendMessage $0 ${WM_SETTEXT} 0 "STR:$R1"
    StrCpy $INSTDIR $R1
  ${EndIf}
FunctionEnd

; What keeps the installer from replacing the files: what_runs, or a program holding one of
; them (the launcher of this folder: they are its executable and the libraries it loads).
!macro SHIPPED_FILE PATH
  ${If} $0 == ""
    Push "$INSTDIR\${PATH}"
    Call is_held
    Pop $1
    ${IfThen} $1 == 1 ${|} StrCpy $0 "${LAUNCHER_NAME}" ${|}
  ${EndIf}
!macroend
!macro SHIPPED_FOLDER PATH
!macroend
Function what_blocks
  Call what_runs
  Push $1
  !include "${SHIPPED_FILES}"
  Pop $1
FunctionEnd
!macroundef SHIPPED_FILE
!macroundef SHIPPED_FOLDER

; What keeps the uninstaller from removing the files.
Function un.what_blocks
  Call un.what_runs
FunctionEnd

Section "-Launcher"
  Call wait_until_nothing_runs
  ; Whether this folder is the installer's own (only then may an uninstall offer to remove what
  ; is left in it) and how many folders above it the install makes (an uninstall removes them
  ; again). A folder an uninstall of the game kept says what the install before recorded.
  ${DirState} "$INSTDIR" $R3
  ${If} $R3 = -1
    StrCpy $R3 1
  ${Else}
    StrCpy $R3 0
  ${EndIf}
  Call count_new_parents
  ${If} ${FileExists} "$INSTDIR\${KEPT_MARKER}"
    ReadINIStr $0 "$INSTDIR\${KEPT_MARKER}" Kept CreatedFolder
    ${IfThen} $0 == 1 ${|} StrCpy $R3 1 ${|}
    ReadINIStr $0 "$INSTDIR\${KEPT_MARKER}" Kept CreatedParents
    IntOp $R4 $0 + 0
  ${EndIf}
  Call find_entry
  ${If} $ENTRY == ""
    Call new_entry
    WriteRegDWORD HKCU "${UNINSTALL_ROOT}\$ENTRY" "CreatedFolder" $R3
    WriteRegDWORD HKCU "${UNINSTALL_ROOT}\$ENTRY" "CreatedParents" $R4
  ${EndIf}
  SetOutPath "$INSTDIR"
  File /r "${SOURCE_DIR}/*"
  ; The folder is an install again.
  Delete "$INSTDIR\${KEPT_MARKER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\$ENTRY_NAME.lnk" "$INSTDIR\${LAUNCHER}"
  WriteRegStr HKCU "${UNINSTALL_ROOT}\$ENTRY" "DisplayName" "$ENTRY_NAME"
  WriteRegStr HKCU "${UNINSTALL_ROOT}\$ENTRY" "DisplayIcon" "$INSTDIR\${LAUNCHER},0"
  ; An upgrade keeps the game's version, which the launcher writes after each run.
  ReadRegStr $0 HKCU "${UNINSTALL_ROOT}\$ENTRY" "DisplayVersion"
  ${If} $0 == ""
    WriteRegStr HKCU "${UNINSTALL_ROOT}\$ENTRY" "DisplayVersion" "${VERSION}"
  ${EndIf}
  WriteRegStr HKCU "${UNINSTALL_ROOT}\$ENTRY" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_ROOT}\$ENTRY" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_ROOT}\$ENTRY" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_ROOT}\$ENTRY" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_ROOT}\$ENTRY" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_ROOT}\$ENTRY" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_ROOT}\$ENTRY" "EstimatedSize" $0
SectionEnd

Section "$(DESKTOP_SHORTCUT)" desktop
  CreateShortcut "$DESKTOP\$ENTRY_NAME.lnk" "$INSTDIR\${LAUNCHER}"
SectionEnd

; Writes the text on the stack and a line end to the script that finishes the uninstall at the
; next sign-in, opened with its first line: in UTF-8, which the script switches cmd to, so that
; any folder's name reaches it whole.
Function un.script_line
  Exch $0
  Push $1
  Push $2
  Push $3
  ${If} $SCRIPT == ""
    FileOpen $SCRIPT "$SCRIPT_PATH" w
    FileWrite $SCRIPT "@echo off$\r$\nchcp 65001 >nul$\r$\n"
  ${EndIf}
  StrCpy $0 "$0$\r$\n"
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p 0, i 0, p 0, p 0) i .r1'
  System::Alloc $1
  Pop $2
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r0, i -1, p r2, i r1, p 0, p 0) i .r1'
  ; Without the closing null.
  IntOp $1 $1 - 1
  System::Call 'kernel32::WriteFile(p $SCRIPT, p r2, i r1, *i .r3, p 0)'
  System::Free $2
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Deletes the file on the stack; one a program still holds is named in HELD and left to the
; script of the next sign-in (a per-user uninstaller may not have Windows remove it at restart).
Function un.remove_or_note
  Exch $0
  ClearErrors
  Delete "$0"
  ${If} ${Errors}
    StrCpy $HELD "$HELD$0$\r$\n"
    Push 'del /f /q "$0" 2>nul'
    Call un.script_line
  ${EndIf}
  Pop $0
FunctionEnd

; Removes the launcher's file on the stack and the copies of it an update moved aside.
Function un.remove_launcher_file
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $0
  Call un.remove_or_note
  ${GetParent} "$0" $1
  FindFirst $2 $3 "$0.*${ASIDE_SUFFIX}"
  ${DoWhile} $3 != ""
    Push "$1\$3"
    Call un.remove_or_note
    FindNext $2 $3
  ${Loop}
  FindClose $2
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Replaces the name on the stack, of something directly in $INSTDIR, by 1 when it is the
; launcher's (a file or folder shipped here, an aside copy), else 0.
!macro SHIPPED_FILE PATH
  ${IfThen} $0 == "${PATH}" ${|} StrCpy $1 1 ${|}
!macroend
!macro SHIPPED_FOLDER PATH
  ${IfThen} $0 == "${PATH}" ${|} StrCpy $1 1 ${|}
!macroend
Function un.is_launchers
  Exch $0
  Push $1
  Push $2
  StrCpy $1 0
  !include "${SHIPPED_FILES}"
  StrLen $2 "${ASIDE_SUFFIX}"
  IntOp $2 0 - $2
  StrCpy $2 $0 "" $2
  ${IfThen} $2 == "${ASIDE_SUFFIX}" ${|} StrCpy $1 1 ${|}
  StrCpy $0 $1
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroundef SHIPPED_FILE
!macroundef SHIPPED_FOLDER

; Sets $0 to 1 when $INSTDIR holds anything of the player's: anything but the uninstaller, the
; launcher's files a program still holds and what the launcher keeps for itself.
Function un.player_files_left
  Push $1
  Push $2
  StrCpy $0 0
  FindFirst $1 $2 "$INSTDIR\*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
    ${AndIf} $2 != "uninstall.exe"
    ${AndIf} $2 != "${ASIDE_JOURNAL}"
    ${AndIf} $2 != "${KEPT_MARKER}"
      Push $2
      Call un.is_launchers
      Pop $2
      ${If} $2 == 0
        StrCpy $0 1
        ${ExitDo}
      ${EndIf}
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
  Pop $2
  Pop $1
FunctionEnd

; Closes the script of the next sign-in, when the uninstall needed one: once the held files are
; gone it removes the folders the uninstall would have (only while empty) and itself, and the
; player's sign-in runs it once.
!macro SHIPPED_FILE PATH
!macroend
!macro SHIPPED_FOLDER PATH
  Push 'rmdir "$INSTDIR\${PATH}" 2>nul'
  Call un.script_line
!macroend
Function un.finish_script
  ; $3: the folders above the install the installer made.
  ${If} $SCRIPT != ""
    Push $0
    Push $1
    !include "${SHIPPED_FILES}"
    StrCpy $0 $INSTDIR
    StrCpy $1 -1
    ${Do}
      Push 'rmdir "$0" 2>nul'
      Call un.script_line
      IntOp $1 $1 + 1
      ${IfThen} $1 >= $3 ${|} ${ExitDo} ${|}
      ${GetParent} "$0" $0
    ${LoopUntil} $0 == ""
    Push 'del /f /q "$SCRIPT_PATH"'
    Call un.script_line
    FileClose $SCRIPT
    WriteRegStr HKCU "${RUN_ONCE}" "$ENTRY_NAME" '"$SYSDIR\cmd.exe" /d /c ""$SCRIPT_PATH""'
    MessageBox MB_OK|MB_ICONINFORMATION "$(HELD_UNTIL_SIGN_IN)" /SD IDOK
    DetailPrint "$(HELD_UNTIL_SIGN_IN)"
    Pop $1
    Pop $0
  ${EndIf}
FunctionEnd
!macroundef SHIPPED_FILE
!macroundef SHIPPED_FOLDER

; The uninstaller removes exactly the files shipped here, and their aside copies.
!macro SHIPPED_FILE PATH
  Push "$INSTDIR\${PATH}"
  Call un.remove_launcher_file
!macroend
!macro SHIPPED_FOLDER PATH
  RMDir "$INSTDIR\${PATH}"
!macroend

Section "Uninstall"
  Call un.find_entry
  Call un.wait_until_nothing_runs
  ; The launcher takes away what its updates put here (a game file only while its size and
  ; SHA-256 are the ones its list recorded) and then its records and, unless another install
  ; shares them, the player's settings; it leaves its own files to what follows, and refuses
  ; while a launcher runs, and then nothing is touched. A game file a program holds it passes
  ; over, names on its output and keeps the records, so that uninstalling again finishes.
  nsExec::ExecToStack '"$INSTDIR\${LAUNCHER}" --uninstall'
  ; Its exit code ("error": it could not be started), then the files it left, one a line.
  Pop $0
  Pop $2
  ; Read as UTF-16 by its byte-order mark, which may stay in front.
  StrCpy $1 $2 1
  ${IfThen} $1 == "${U+FEFF}" ${|} StrCpy $2 $2 "" 1 ${|}
  ${If} $0 == error
  ${AndIf} ${FileExists} "$INSTDIR\${LAUNCHER}"
    StrCpy $0 1
    StrCpy $2 "${LAUNCHER}$\r$\n"
  ${EndIf}
  ${If} $0 == 3
    StrCpy $0 "${LAUNCHER_NAME}"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(STILL_RUNNING)" /SD IDOK
    SetErrorLevel 3
    Abort
  ${ElseIf} $0 != 0
  ${AndIf} $0 != error
    ; The launcher, its uninstaller and the entry stay, so that running it again finishes.
    DetailPrint "$(NOT_ALL_REMOVED)"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(NOT_ALL_REMOVED)" /SD IDOK
    SetErrorLevel 5
    Abort
  ${EndIf}
  StrCpy $1 0
  StrCpy $3 0
  ${If} $ENTRY != ""
    ReadRegDWORD $1 HKCU "${UNINSTALL_ROOT}\$ENTRY" "CreatedFolder"
    ReadRegDWORD $3 HKCU "${UNINSTALL_ROOT}\$ENTRY" "CreatedParents"
    StrCpy $SCRIPT_PATH "$TEMP\$ENTRY.cmd"
  ${Else}
    StrCpy $ENTRY_NAME "${GAME_NAME}"
    StrCpy $SCRIPT_PATH "$TEMP\${ENTRY_KEY}.cmd"
  ${EndIf}
  StrCpy $HELD ""
  StrCpy $SCRIPT ""
  !include "${SHIPPED_FILES}"
  Push "$INSTDIR\${ASIDE_JOURNAL}"
  Call un.remove_or_note
  Delete "$INSTDIR\uninstall.exe"
  ${If} $ENTRY != ""
    Delete "$SMPROGRAMS\$ENTRY_NAME.lnk"
    Delete "$DESKTOP\$ENTRY_NAME.lnk"
    DeleteRegKey HKCU "${UNINSTALL_ROOT}\$ENTRY"
  ${EndIf}
  RMDir "$INSTDIR"
  ; What is left is the player's own: kept, unless the folder is the installer's own and the
  ; player says otherwise. A folder that held anything before the install is never emptied. A
  ; folder kept for the player's files is marked as this game's, so that installing the game
  ; there again uses it as it is, where the player's saves are.
  Call un.player_files_left
  ${If} $0 == 1
    ${If} $1 = 1
    ${AndIfNot} ${Silent}
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(KEEP_OR_REMOVE)" IDNO +2
        RMDir /r "$INSTDIR"
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\*.*"
      FileOpen $0 "$INSTDIR\${KEPT_MARKER}" w
      FileWrite $0 "; ${GAME_NAME}'s uninstall kept this folder for the player's files; installing ${GAME_NAME} here again uses it.$\r$\n[Kept]$\r$\nCreatedFolder=$1$\r$\nCreatedParents=$3$\r$\n"
      FileClose $0
    ${EndIf}
  ${EndIf}
  ; The folders above it the installer made go too, while empty.
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $0 $INSTDIR
    StrCpy $2 0
    ${DoWhile} $2 < $3
      ${GetParent} "$0" $0
      ClearErrors
      RMDir "$0"
      ${IfThen} ${Errors} ${|} ${ExitDo} ${|}
      IntOp $2 $2 + 1
    ${Loop}
  ${EndIf}
  Call un.finish_script
SectionEnd
