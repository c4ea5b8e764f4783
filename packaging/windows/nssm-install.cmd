@echo off
rem The Orvane license service under NSSM (https://nssm.cc), as a local user,
rem "orvane" unless ORVANE_ACCOUNT names another (not LocalSystem, whose
rem Documents folder is the system profile's). This folder, the one of this
rem script, must hold orvane-license.exe, orvane.toml and nssm.exe (the
rem 64-bit one, win64\nssm.exe in NSSM's zip); it may have blanks in its
rem name, such as C:\Program Files\Orvane. From an elevated prompt:
rem
rem   set ORVANE_PASSWORD=the account's password
rem   "C:\Program Files\Orvane\nssm-install.cmd"
rem
rem A password with a double quote in it, or ending in a backslash, does not
rem pass through here: leave ORVANE_PASSWORD empty and set the password
rem afterwards under Services, the service's Log On tab.
rem
rem Each step is checked; at the first that fails the script stops with exit
rem status 1 (run "nssm remove orvane-license confirm" before trying again).
rem See README.txt.
setlocal EnableExtensions DisableDelayedExpansion
set "SVC=orvane-license"
rem This folder without its final backslash: before a closing quote a
rem backslash would escape the quote.
set "DIR=%~dp0"
set "DIR=%DIR:~0,-1%"
set "NSSM=%DIR%\nssm.exe"
if not defined ORVANE_ACCOUNT set "ORVANE_ACCOUNT=.\orvane"

if not exist "%NSSM%" (
  echo nssm-install: "%NSSM%" is missing: put NSSM's win64\nssm.exe there ^(https://nssm.cc/download^).
  exit /b 1
)
if not exist "%DIR%\orvane-license.exe" (
  echo nssm-install: "%DIR%\orvane-license.exe" is missing.
  exit /b 1
)
if not exist "%DIR%\orvane.toml" (
  echo nssm-install: "%DIR%\orvane.toml" is missing.
  exit /b 1
)
if not exist "%DIR%\logs\" mkdir "%DIR%\logs"
if not exist "%DIR%\logs\" goto failed

"%NSSM%" install %SVC% "%DIR%\orvane-license.exe"
if errorlevel 1 goto failed
rem The settings file by its name alone, found in the working folder below:
rem no path with blanks to quote in the service's command line.
"%NSSM%" set %SVC% AppParameters "--config orvane.toml"
if errorlevel 1 goto failed
"%NSSM%" set %SVC% AppDirectory "%DIR%"
if errorlevel 1 goto failed
"%NSSM%" set %SVC% DisplayName "Orvane license service"
if errorlevel 1 goto failed
"%NSSM%" set %SVC% Description "Client presence, HTTP API and support relays for the desktop GIS clients."
if errorlevel 1 goto failed
rem Also grants the account the "Log on as a service" right.
if defined ORVANE_PASSWORD (
  "%NSSM%" set %SVC% ObjectName "%ORVANE_ACCOUNT%" "%ORVANE_PASSWORD%"
  if errorlevel 1 goto failed
) else (
  echo nssm-install: no ORVANE_PASSWORD: set the account and its password under Services, Log On, before the start.
)
"%NSSM%" set %SVC% Start SERVICE_DELAYED_AUTO_START
if errorlevel 1 goto failed

rem Any end is restarted after 5 s, the end with status 1 after an accept
rem failure included; NSSM's throttle slows a service that keeps failing.
"%NSSM%" set %SVC% AppExit Default Restart
if errorlevel 1 goto failed
"%NSSM%" set %SVC% AppRestartDelay 5000
if errorlevel 1 goto failed

rem The console output, rotated at 10 MB.
"%NSSM%" set %SVC% AppStdout "%DIR%\logs\orvane-license.out.log"
if errorlevel 1 goto failed
"%NSSM%" set %SVC% AppStderr "%DIR%\logs\orvane-license.err.log"
if errorlevel 1 goto failed
"%NSSM%" set %SVC% AppRotateFiles 1
if errorlevel 1 goto failed
"%NSSM%" set %SVC% AppRotateOnline 1
if errorlevel 1 goto failed
"%NSSM%" set %SVC% AppRotateBytes 10485760
if errorlevel 1 goto failed

if not defined ORVANE_PASSWORD (
  echo nssm-install: installed, not started: start it with "%NSSM%" start %SVC% once the account is set.
  exit /b 0
)
"%NSSM%" start %SVC%
if errorlevel 1 goto failed
echo nssm-install: %SVC% installed and started; see README.txt, "Check it works".
exit /b 0

:failed
echo nssm-install: that step failed ^(NSSM's message above^); nothing more was done.
exit /b 1
