/* Windows only: the ids of the icon resources that the program's resource file
   (cmd/quillport/quillport.rc) and the tray test's (internal/tray/tray_test.rc) hold. Plain
   defines: the resource compiler reads this file too. */
#pragma once

/* The program's own icon (antenna-off.ico), which Explorer shows for quillport.exe. */
#define QUILLPORT_ICON_APP 1
/* The tray icons: a session is active, or not. */
#define QUILLPORT_ICON_ANTENNA 2
#define QUILLPORT_ICON_ANTENNA_OFF 3
