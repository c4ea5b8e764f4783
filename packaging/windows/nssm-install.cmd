@echo off
rem The Orvane license service under NSSM (https://nssm.cc), as the local
rem user "orvane" (not LocalSystem, whose Documents folder is the system
rem profile's). Run from an elevated prompt in the folder that holds
rem orvane-license.exe, orvane.toml and nssm.exe:
rem
rem   set ORVANE_PASSWORD=the account's password
rem   nssm-install.cmd
rem
rem See the README, "Running as a service on Windows".
setlocal
set SVC=orvane-license
set DIR=%~dp0
if not exist "%DIR%logs" mkdir "%DIR%logs"

nssm install %SVC% "%DIR%orvane-license.exe" --config "%DIR%orvane.toml"
nssm set %SVC% DisplayName "Orvane license service"
nssm set %SVC% Description "Client presence, HTTP API and support relays for the desktop GIS clients."
nssm set %SVC% AppDirectory "%DIR%."
rem Also grants the account the "Log on as a service" right.
nssm set %SVC% ObjectName ".\orvane" "%ORVANE_PASSWORD%"
nssm set %SVC% Start SERVICE_DELAYED_AUTO_START

rem Any end is restarted after 5 s, the end with status 0 after an accept
rem failure included; NSSM's throttle slows a service that keeps failing.
nssm set %SVC% AppExit Default Restart
nssm set %SVC% AppRestartDelay 5000

rem The console output, rotated at 10 MB.
nssm set %SVC% AppStdout "%DIR%logs\orvane-license.out.log"
nssm set %SVC% AppStderr "%DIR%logs\orvane-license.err.log"
nssm set %SVC% AppRotateFiles 1
nssm set %SVC% AppRotateOnline 1
nssm set %SVC% AppRotateBytes 10485760

nssm start %SVC%
endlocal
