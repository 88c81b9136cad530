' Gives the classroom response receiver's USB network adapter its fixed address. The service
' runs it with cmd /c when the receiver is connected with another address, and checks again
' 30 seconds later.
Option Explicit

Const ADAPTER = "LAN9500A USB 2.0 to Ethernet 10/100 Adapter"
Const ADDRESS = "192.168.234.10"
Const MASK = "255.255.255.0"

Dim wmi, configs, c, rc, result
Set wmi = GetObject("winmgmts:{impersonationLevel=impersonate}!\\.\root\cimv2")
Set configs = wmi.ExecQuery("SELECT Description, Index FROM Win32_NetworkAdapterConfiguration")
result = 2 ' no receiver adapter found
For Each c In configs
    If InStr(1, c.Description, ADAPTER, vbBinaryCompare) > 0 Then
        rc = c.EnableStatic(Array(ADDRESS), Array(MASK))
        ' 0 done, 1 done once the adapter restarts
        If rc = 0 Or rc = 1 Then
            If result = 2 Then result = 0
        Else
            result = 1
        End If
    End If
Next
WScript.Quit result
